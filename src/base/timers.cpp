#include "base/timers.h"

#include <algorithm>

#include "base/thread.h"

namespace dudave {

Timers::~Timers() {
  std::multimap<Clock::TimePoint, State::Due> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stop = true;
    dropped.swap(st_->due);
  }
  st_->cv.notify_all();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

Result<Timers::Id> Timers::after(std::chrono::milliseconds d, std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  const Id id = ++st_->lastId;
  if (st_->stop) return id;
  auto at = clock_->deadOf(d);
  // Only a new first deadline moves the thread's wait.
  bool first = st_->due.empty() || at < st_->due.begin()->first;
  st_->due.emplace(at, State::Due{id, std::move(fn)});
  if (first) st_->cv.notify_all();
  if (thread_.joinable()) return id;
  auto t = startThread([st = st_, clock = clock_] { loop(st, clock); });
  if (!t) return fail(t.error());
  thread_ = std::move(*t);
  return id;
}

bool Timers::cancel(Id id) {
  std::function<void()> dropped;
  std::lock_guard lk(st_->mu);
  auto& due = st_->due;
  auto it = std::ranges::find_if(due, [&](const auto& e) { return e.second.id == id; });
  if (it == due.end()) return false;
  // The thread waits for the first deadline: told now, while whoever
  // cancels is busy anyway, it waits for the next one instead of waking
  // for nothing later.
  bool first = it == due.begin();
  dropped = std::move(it->second.fn);
  due.erase(it);
  if (first) st_->cv.notify_all();
  return true;
}

void Timers::loop(std::shared_ptr<State> st, const Clock* clock) {
  std::unique_lock lk(st->mu);
  while (!st->stop) {
    if (st->due.empty()) {
      clock->waitUntil(lk, st->cv, Clock::TimePoint::max(),
                       [&]() REQUIRES(st->mu) { return st->stop || !st->due.empty(); });
      continue;
    }
    auto first = st->due.begin();
    if (clock->now() < first->first) {
      // Woken early by a timer due sooner than this one, or by the stop.
      const auto at = first->first;
      clock->waitUntil(lk, st->cv, at,
                       [&]() REQUIRES(st->mu) { return st->stop || st->due.empty() || st->due.begin()->first != at; });
      continue;
    }
    auto fn = std::move(first->second.fn);
    st->due.erase(first);
    lk.unlock();
    fn();
    fn = nullptr;  // release what the callback held before taking the lock again
    lk.lock();
  }
}

}  // namespace dudave
