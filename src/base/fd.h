// One owner per descriptor. Closing a number that another thread may still
// use lets the kernel hand it to the next open, so every descriptor has one
// UniqueFd that closes it when its last user is gone.
#pragma once

#include <utility>

namespace dudave {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sets or clears close-on-exec; returns false on failure.
bool setCloexec(int fd, bool on);
bool setNonblock(int fd, bool on);

}  // namespace dudave
