#include "os/lines.h"

#include <gtest/gtest.h>

using namespace dudave;

TEST(Lines, Split) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},          // the last line needs no line feed
      {"\r\n\n  \n", {"", "", "  "}},  // "\r" alone is an empty line
      {"a\r\r\n", {"a\r"}},            // one "\r" only
      {"x\ry\n", {"x\ry"}},
      {"\r", {""}},
  };
  for (auto& c : cases) {
    auto r = os::readLinesOf(c.text, 4, 100);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Lines, BufferGrowsUpToTheBound) {
  const size_t max = 100000;
  // Lines longer than the first buffer, crossing reads, up to the bound.
  std::string a(70000, 'a'), b(max, 'b'), c(max - 1, 'c');
  auto r = os::readLinesOf(a + "\n" + b + "\n" + c + "\r\n" + b, 16, max);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{a, b, c, b}));

  for (std::string text : {std::string(max + 1, 'x') + "\n", "ok\n" + std::string(max + 1, 'x'),
                           std::string(max, 'x') + "\r\n", std::string(3 * max, 'y')}) {
    auto bad = os::readLinesOf(text, 16, max);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, dudave::ErrorKind::LineTooLong);
    EXPECT_EQ(bad.error().text, "line longer than 100000 bytes");
  }
}
