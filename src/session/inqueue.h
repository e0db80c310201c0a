// The input queue between a session's clients and its writer: bounded in
// entries and in bytes, offered without waiting, so that a shell that does
// not read can never stall the client's frame reader nor make the daemon
// hold more than the byte bound for it (entries alone would allow 1,024
// frames of 4 MiB).
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace dudave::session {

class InQueue {
 public:
  InQueue(size_t cap, size_t maxBytes) : cap_(cap), maxBytes_(maxBytes) {}

  // False when the queue is full (in entries or bytes) or closed; the entry
  // is then dropped.
  bool tryPush(std::string data) {
    return push(std::move(data), [](std::string_view) { return size_t{0}; });
  }

  // Like tryPush, but when nothing is queued and no entry is being written,
  // the caller writes it at once with `write` (which must not wait: it
  // returns how many bytes it took) and only what is left is queued, ahead
  // of anything queued meanwhile. A keystroke thus reaches the terminal
  // without waking the writer. No lock is held during `write`; the turn it
  // holds keeps every other write, the writer's or a concurrent caller's,
  // behind it, so the bytes stay in order.
  template <class Write>
  bool push(std::string data, Write&& write) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_ || bytes_ + data.size() > maxBytes_) return false;
      if (busy_ || held_ || !q_.empty()) {
        bytes_ += data.size();
        q_.push_back(std::move(data));
        data.clear();
      } else {
        busy_ = true;
      }
    }
    if (!data.empty()) {
      size_t took = write(std::string_view(data));
      std::lock_guard lk(mu_);
      busy_ = false;
      idle_.notify_all();
      if (took < data.size() && !closed_) {
        bytes_ += data.size() - took;
        q_.push_front(data.substr(took));
      }
      if (q_.empty() || held_) return true;
    }
    // After the unlock: a writer woken under the lock would only wait for it.
    cv_.notify_one();
    return true;
  }

  // The next entry, waiting for one; nothing once the queue is closed. The
  // caller holds the writer's turn until it calls done().
  std::optional<std::string> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return closed_ || (!q_.empty() && !busy_ && !held_); });
    if (closed_) return std::nullopt;
    std::string d = std::move(q_.front());
    q_.pop_front();
    // Counted until taken: the writer then holds one entry, the queue the rest.
    bytes_ -= d.size();
    busy_ = true;
    return d;
  }

  // The entry from pop() is written.
  void done() {
    std::lock_guard lk(mu_);
    busy_ = false;
    idle_.notify_all();
  }

  // Puts `data` back at the head, past the bounds (it came out of this queue,
  // or out of the one a predecessor program kept), and ends the caller's
  // turn if it held one: the rest of an entry whose write was held, or the
  // input an upgrade carried over.
  void requeue(std::string data) {
    std::lock_guard lk(mu_);
    busy_ = false;
    idle_.notify_all();
    if (closed_ || data.empty()) return;
    bytes_ += data.size();
    q_.push_front(std::move(data));
    if (!held_) cv_.notify_one();
  }

  // While held, entries are kept: pop() hands none out and push() writes
  // nothing itself. The input that waits for the shell can then be taken
  // whole (pending) and handed to a new program.
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      if (!held_) return;
      held_ = false;
    }
    cv_.notify_one();
  }
  // Waits until no entry is being written; false after `d`.
  template <class Rep, class Period>
  bool waitIdle(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, d, [&]() REQUIRES(mu_) { return !busy_; });
  }
  // Every queued byte, in order.
  std::string pending() {
    std::lock_guard lk(mu_);
    std::string out;
    out.reserve(bytes_);
    for (auto& e : q_) out += e;
    return out;
  }

  // Drops what is queued and ends every pop.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    bytes_ = 0;
    cv_.notify_all();
    idle_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  CondVar idle_;  // busy_ cleared
  std::deque<std::string> q_ GUARDED_BY(mu_);
  const size_t cap_;
  const size_t maxBytes_;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;  // an entry is being written, by the writer or a caller of push
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace dudave::session
