/*
 * Runs one table through two escapers: printableURL writes a control or invalid byte as %XX,
 * printableName as \xNN, and both keep valid printable UTF-8.
 */
#include "cmd/printable.h"

#include <gtest/gtest.h>

using namespace dudave::cmd;

TEST(Printable, ControlsAndInvalidBytesAreEscapedCharactersKept) {
  struct Case {
    std::string in, url, name;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a\x1b[2Jb", "a%1B[2Jb", "a\\x1b[2Jb"},
      {"bell\x07 del\x7f", "bell%07 del%7F", "bell\\x07 del\\x7f"},
      {"c1 \xc2\x9b", "c1 %C2%9B", "c1 \\xc2\\x9b"},     // CSI as a character
      {"bad \xff\xc3", "bad %FF%C3", "bad \\xff\\xc3"},  // not UTF-8, cut short
      {"\xc2\xa0 \xe2\x80\x94 \xf0\x9f\x99\x82", "\xc2\xa0 \xe2\x80\x94 \xf0\x9f\x99\x82",
       "\xc2\xa0 \xe2\x80\x94 \xf0\x9f\x99\x82"},  // no-break space, dash, emoji
      {"back\\slash", "back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printableURL(c.in), c.url) << c.in;
    // Only the name form doubles a backslash, so a literal one cannot be read as the start of an
    // escape.
    EXPECT_EQ(printableName(c.in), c.name) << c.in;
  }
}
