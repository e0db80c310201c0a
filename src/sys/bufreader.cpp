/*
 * Gathers an exact number of bytes from a descriptor, keeping what was read ahead in a buffer for
 * the next call.
 */
#include "sys/bufreader.h"

#include <cstring>

#include "sys/io.h"

namespace dudave::sys {

BufReader::BufReader(int fd, size_t size) : fd_(fd), buf_(new char[size]), size_(size) {}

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
      auto r = readReady(fd_, dst + got, n - got);
      if (!r) return r;
      if (*r == 0) break;
      got += *r;
      continue;
    }
    auto r = readReady(fd_, buf_.get(), size_);
    if (!r) return r;
    // A read of 0 ends the loop, so the result can be less than n.
    if (*r == 0) break;
    // Reached only once the buffer is used up, so refilling it loses nothing.
    pos_ = 0;
    end_ = *r;
  }
  return got;
}

}  // namespace dudave::sys
