/*
 * Buffered reads from a descriptor: readFull drains the buffer first, then refills it through
 * fill, which polls before reading when a deadline is set.
 */
#include "os/bufreader.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "base/deadline.h"
#include "os/io.h"

namespace dudave::os {

BufReader::BufReader(int fd, size_t size) : fd_(fd), buf_(new char[size]), size_(size) {}

Result<size_t> BufReader::fill(char* dst, size_t n) {
  if (!deadline_) return readReady(fd_, dst, n);
  for (;;) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    int r = ::poll(&p, 1, pollMillis(*deadline_));
    if (r < 0 && errno != EINTR) return fail(sysError(errno, "poll"));
    if (r > 0) {
      auto k = readSome(fd_, dst, n);
      // EAGAIN after a positive poll means nothing was there after all, so the loop waits again.
      if (k || k.error().sys != EAGAIN) return k;
    }
    // Tested after the poll, so bytes already waiting are still returned once the deadline has
    // passed.
    if (pollMillis(*deadline_) == 0) return fail("i/o timeout", ETIMEDOUT);
  }
}

Result<size_t> BufReader::readFull(char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ < end_) {
      size_t k = std::min(n - got, end_ - pos_);
      std::memcpy(dst + got, buf_.get() + pos_, k);
      pos_ += k;
      got += k;
      continue;
    }
    // Large reads bypass the buffer: no point copying a 4 MiB body twice.
    if (n - got >= size_) {
      auto r = fill(dst + got, n - got);
      if (!r) return r;
      if (*r == 0) break;
      got += *r;
      continue;
    }
    auto r = fill(buf_.get(), size_);
    if (!r) return r;
    if (*r == 0) break;
    pos_ = 0;
    end_ = *r;
  }
  // Less than n when a read gave 0 bytes first; that is not an error, so callers compare the
  // count.
  return got;
}

}  // namespace dudave::os
