#include "json/json.h"

#include <gtest/gtest.h>

using namespace dudave;

TEST(Json, WriterRules) {
  struct Case {
    json::Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {json::object({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})"},
      {json::Value("a<b>&c"), R"("a\u003cb\u003e\u0026c")"},
      {json::Value("\xE2\x80\xA8|\xE2\x80\xA9"), R"("\u2028|\u2029")"},
      {json::Value(std::string("ok\xFFz")), "\"ok\xEF\xBF\xBDz\""},
      {json::Value(nullptr), "null"},
      {json::Value::array(), "[]"},
      {json::Value("line\nbreak\t\"q\"\\"), R"("line\nbreak\t\"q\"\\")"},
      {json::Value("\xC3\xA9"), "\"\xC3\xA9\""},
  };
  for (auto& c : cases) EXPECT_EQ(json::encode(c.v), c.want);

  // A record keeps its declared order; a map its byte order.
  json::Value rec = json::Value::object();
  rec["pid"] = 1;
  rec["name"] = "vim";
  EXPECT_EQ(json::encode(rec), R"({"pid":1,"name":"vim"})");
  EXPECT_EQ(json::encode(json::sorted(rec)), R"({"name":"vim","pid":1})");
}

TEST(Json, SanitizeUtf8) {
  EXPECT_EQ(json::sanitizeUtf8("abc"), "abc");
  EXPECT_EQ(json::sanitizeUtf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(json::sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(json::sanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");                // cut short
  EXPECT_EQ(json::sanitizeUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  auto v = json::parse("{\"s\":\"x\xC0y\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"], "x\xEF\xBF\xBDy");
}
