/*
 * Splits a stream into lines through one growing buffer. The bytes from start_ to end_ are read
 * but not handed out, and scanned_ marks how many of them need no second search. next returns a
 * line already buffered before reading more, and keeps the first error so that later calls repeat
 * it.
 */
#include "os/lines.h"

#include <algorithm>
#include <cstring>

#include "os/io.h"

namespace dudave::os {

LineReader::LineReader(ReadFn read, size_t initial, size_t max)
    : read_(std::move(read)), max_(max), buf_(std::max<size_t>(initial, 1), '\0') {}

LineReader::LineReader(int fd, size_t initial, size_t max)
    : LineReader([fd](char* b, size_t n) { return readSome(fd, b, n); }, initial, max) {}

Result<std::optional<std::string>> LineReader::next() {
  if (err_) return fail(*err_);
  for (;;) {
    const char* base = buf_.data();
    // Only bytes new since the last search are looked at, so a long line arriving in small pieces
    // is not rescanned each time.
    const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_);
    size_t len;
    size_t skip;
    if (nl) {
      len = static_cast<size_t>(static_cast<const char*>(nl) - base) - start_;
      skip = len + 1;
    } else {
      scanned_ = end_ - start_;
      // A partial line of exactly max_ bytes still gets another read, since the next byte may be
      // its line feed.
      if (!eof_ && scanned_ <= max_) {
        // Room for more: move the partial line to the front, then grow.
        if (end_ == buf_.size()) {
          if (start_ > 0) {
            std::memmove(buf_.data(), base + start_, scanned_);
            end_ = scanned_;
            start_ = 0;
          }
          // Capped at max_ + 1: with max 10 the buffer stops at 11 bytes, and 11 without a line
          // feed fail below.
          if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 1));
        }
        auto r = read_(buf_.data() + end_, buf_.size() - end_);
        if (!r) {
          err_ = r.error();
          return fail(*err_);
        }
        if (*r == 0) eof_ = true;
        end_ += *r;
        continue;
      }
      // Nothing left at the end of the stream. Otherwise the unterminated rest is the last line,
      // with no line feed to skip.
      if (scanned_ == 0) return std::optional<std::string>();
      len = scanned_;
      skip = len;
    }
    if (len > max_) {
      err_ = Error{"line longer than " + std::to_string(max_) + " bytes", 0, ErrorKind::LineTooLong};
      return fail(*err_);
    }
    std::string line(base + start_, len);
    start_ += skip;
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
  }
}

Result<std::vector<std::string>> readLinesOf(std::string_view text, size_t initial, size_t max) {
  size_t off = 0;
  LineReader r(
      [&](char* b, size_t n) -> Result<size_t> {
        // Small pieces, so that lines cross the reads as they do on a pipe.
        size_t k = std::min({n, text.size() - off, size_t(4093)});
        // At the end of the text k is 0, which LineReader takes as end of stream.
        std::memcpy(b, text.data() + off, k);
        off += k;
        return k;
      },
      initial, max);
  std::vector<std::string> out;
  for (;;) {
    auto l = r.next();
    if (!l) return fail(l.error());
    if (!*l) return out;
    out.push_back(std::move(**l));
  }
}

}  // namespace dudave::os
