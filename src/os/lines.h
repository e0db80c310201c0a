// Reading text line by line with a bound on the line's length: a peer that
// never sends a line feed must not make us hold more than `max` bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dudave::os {

class LineReader {
 public:
  // One read of at most n bytes into buf; 0 is the end of the stream.
  using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

  // The buffer starts at `initial` bytes and grows as a line needs, up to
  // room for a line of `max` bytes and its line feed.
  LineReader(ReadFn read, size_t initial, size_t max);
  // Over a descriptor.
  LineReader(int fd, size_t initial, size_t max);

  // The next line without its "\n" and without one "\r" before it; a last
  // line without "\n" counts. None at the end of the stream. A line of more
  // than `max` bytes (its "\r" included) fails with ErrorKind::LineTooLong, and so
  // does every later call.
  Result<std::optional<std::string>> next();

 private:
  ReadFn read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  std::optional<Error> err_;
};

// Every line of `text` as LineReader hands them out, or its error: the same
// code over memory, for tests and fuzzing.
Result<std::vector<std::string>> readLinesOf(std::string_view text, size_t initial, size_t max);

}  // namespace dudave::os
