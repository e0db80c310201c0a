// A buffered reader over a descriptor. The connection's one reader is handed
// from the handshake to the role's server so that bytes that arrived behind
// the first frame are not lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"

namespace dudave::os {

class BufReader {
 public:
  explicit BufReader(int fd, size_t size = 65536);

  // Reads exactly n bytes into dst unless the stream ends first; returns the
  // count read (< n only at end of stream) or the read error.
  Result<size_t> readFull(char* dst, size_t n);

  int fd() const { return fd_; }

  // Reads that would wait past `deadline` fail with "i/o timeout"
  // (ETIMEDOUT) instead; nullopt (the default) waits as long as it takes.
  // A command asking a daemon that may be stopped must not wait for ever.
  void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 private:
  Result<size_t> fill(char* dst, size_t n);

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace dudave::os
