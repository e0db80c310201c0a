// A numbered stream typed into a shell, to show that output is neither lost
// nor repeated across whatever happens to the daemon meanwhile.
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace testutil {

// "num-1", "num-2", ... one line every 20 ms until `stopFile` exists, then
// StreamEnd, which the command's own echo cannot show.
inline std::string streamCommand(const std::string& stopFile) {
  return "i=0; while [ ! -e " + stopFile +
         " ]; do i=$((i+1)); echo num-$i; sleep 0.02; done; echo stream-$((6*7))-end\n";
}
inline constexpr const char* StreamEnd = "stream-42-end";

// Every numbered line once, in order from 1, and at least `atLeast` of them.
inline ::testing::AssertionResult contiguous(const std::string& text, int atLeast) {
  static const std::regex num("num-([0-9]+)\r\n");
  int want = 1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), num); it != std::sregex_iterator(); ++it, ++want) {
    int got = std::stoi((*it)[1]);
    if (got != want) return ::testing::AssertionFailure() << "expected num-" << want << ", found num-" << got;
  }
  if (want - 1 < atLeast) return ::testing::AssertionFailure() << "only " << want - 1 << " lines";
  return ::testing::AssertionSuccess() << want - 1 << " lines";
}

}  // namespace testutil
