/*
 * Runs queued callbacks in deadline order on one thread, started on demand; queue, stop flag and
 * condition variable sit in a shared state under its mutex.
 */
#include "sys/timers.h"

#include "sys/thread.h"

namespace dudave::sys {

Timers::~Timers() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    // Swapped out so that the callbacks are destroyed after the lock is released, since what they
    // captured may run destructors of its own.
    dropped.swap(st_->due);
  }
  st_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

Status Timers::after(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  if (st_->stop) return {};
  st_->due.emplace(std::chrono::steady_clock::now() + d, std::move(fn));
  st_->cv.notify_all();
  if (thread_.joinable()) return {};
  auto t = startThread([st = st_] { loop(st); });
  if (!t) return fail(t.error());
  thread_ = std::move(*t);
  return {};
}

void Timers::loop(std::shared_ptr<State> st) {
  std::unique_lock lk(st->mu);
  while (!st->stop) {
    if (st->due.empty()) {
      st->cv.wait(lk);
      continue;
    }
    auto first = st->due.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // An earlier deadline may arrive meanwhile, so every wake looks at the first entry afresh.
      st->cv.wait_until(lk, first->first);
      continue;
    }
    auto fn = std::move(first->second);
    st->due.erase(first);
    // Unlocked so that the callback may itself call after().
    lk.unlock();
    fn();
    fn = nullptr;  // release what the callback held before taking the lock again
    lk.lock();
  }
}

}  // namespace dudave::sys
