// Cutting hook bytes into lines. A plain function of bytes, so that a fuzz
// target can drive it without files.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace dudave::hooks {

struct SplitLine {
  std::string_view text;  // no line feed, no carriage returns at its end; never empty
  size_t end;             // offset in the input just past the line's line feed
};

struct LineSplit {
  std::vector<SplitLine> lines;
  // Bytes up to and including the last line feed: empty lines count here
  // though they yield nothing, and a partial last line does not, so that it
  // is read again once complete.
  size_t consumed = 0;
};

LineSplit splitLines(std::string_view bytes);

}  // namespace dudave::hooks
