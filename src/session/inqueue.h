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
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(data));
    }
    // After the unlock: a writer woken under the lock would only wait for it.
    cv_.notify_one();
    return true;
  }

  // The next entry, waiting for one; nothing once the queue is closed.
  std::optional<std::string> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (closed_) return std::nullopt;
    std::string d = std::move(q_.front());
    q_.pop_front();
    return d;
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
};

}  // namespace dudave::session
