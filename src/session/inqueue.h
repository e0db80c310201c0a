// The input queue between a session's clients and its writer: a bounded
// count of entries, offered without waiting, so that a shell that does not
// read can never stall the client's frame reader.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace dudave::session {

class InQueue {
 public:
  explicit InQueue(size_t cap) : cap_(cap) {}

  // False when the queue is full or closed; the entry is then dropped.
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
      if (closed_ || q_.size() >= cap_) return false;
      if (busy_ || !q_.empty()) {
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
      if (took < data.size() && !closed_) q_.push_front(data.substr(took));
      if (q_.empty()) return true;
    }
    // After the unlock: a writer woken under the lock would only wait for it.
    cv_.notify_one();
    return true;
  }

  // The next entry, waiting for one; nothing once the queue is closed. The
  // caller holds the writer's turn until it calls done().
  std::optional<std::string> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || (!q_.empty() && !busy_); });
    if (closed_) return std::nullopt;
    std::string d = std::move(q_.front());
    q_.pop_front();
    busy_ = true;
    return d;
  }

  // The entry from pop() is written.
  void done() {
    std::lock_guard lk(mu_);
    busy_ = false;
  }

  // Drops what is queued and ends every pop.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t cap_;
  bool closed_ = false;
  bool busy_ = false;  // an entry is being written, by the writer or a caller of push
};

}  // namespace dudave::session
