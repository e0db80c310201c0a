#include "json/json.h"

#include <gtest/gtest.h>

#include "json/rpc.h"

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
  EXPECT_EQ(json::sanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // cut short
  EXPECT_EQ(json::sanitizeUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  auto v = json::parse("{\"s\":\"x\xC0y\"}");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["s"], "x\xEF\xBF\xBDy");
}

// The writer and the reader agree on invalid UTF-8: one U+FFFD per byte that
// is not part of a valid sequence, so what is written reads back unchanged.
TEST(Json, InvalidUtf8SameOnBothSides) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"\xE2\x82", fffd + fffd},                        // cut short
      {"a\xE2\x82z", "a" + fffd + fffd + "z"},          // cut short inside
      {"\xF0\x9F\x98", fffd + fffd + fffd},             // four-byte lead cut short
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},                 // valid
  };
  for (auto& c : cases) {
    EXPECT_EQ(json::sanitizeUtf8(c.in), c.want);
    EXPECT_EQ(json::encode(json::Value(c.in)), "\"" + c.want + "\"");
    auto back = json::parse(json::encode(json::Value(c.in)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<std::string>(), c.want);
    EXPECT_EQ(json::validUtf8(c.in), c.in == c.want);
  }
}

// Map keys are repaired before they are ordered: two keys that differ only in
// invalid bytes are written once, and every written key is in byte order.
TEST(Json, MapKeysRepairedThenSorted) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto m = json::object({{"\xEA", 1}, {"\xE2", 2}});
  EXPECT_EQ(json::encode(m), "{\"" + fffd + "\":2}");

  // Raw order puts F0.. before F5; written, U+FFFD (EF BF BD) comes first.
  std::string smile = "\xF0\x9F\x98\x80";
  EXPECT_EQ(json::encode(json::object({{"\xF5", 1}, {smile, 2}, {"z", 3}})),
            "{\"z\":3,\"" + fffd + "\":1,\"" + smile + "\":2}");

  // A map built member by member in raw byte order, as from a std::map.
  std::map<std::string, int> raw = {{"\xE2", 2}, {"\xEA", 1}, {"a", 0}, {smile, 4}, {"\xF5", 5}};
  json::Value built = json::Value::object();
  for (auto& [k, v] : raw) built[k] = v;
  json::Value nested = json::Value::object();
  nested["list"] = json::Value::array({built});
  EXPECT_EQ(json::encode(nested), "{\"list\":[{\"a\":0,\"" + fffd + "\":5,\"" + smile + "\":4}]}");
  EXPECT_EQ(json::encode(json::sorted(built)), "{\"a\":0,\"" + fffd + "\":5,\"" + smile + "\":4}");
}

TEST(Json, ParseNesting) {
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::parse(nest(json::MaxDepth)));
  auto deep = json::parse(nest(json::MaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "json: exceeded max depth");
  EXPECT_EQ(json::parse("[1,").error().text, "invalid JSON");
  EXPECT_EQ(json::parse("1 2").error().text, "invalid JSON");
  // A raw NUL byte is no JSON anywhere, also where the text would otherwise
  // end as a whole value, and the bridge's scanner agrees.
  for (std::string t :
       {std::string("{\"id\":1}\0{\"id\":2}", 17), std::string("[1]\0", 4), std::string("[\"a\0\"]", 6)}) {
    EXPECT_FALSE(json::parse(t)) << t.size();
    EXPECT_FALSE(json::rpcID(t).id) << t.size();
  }

  // Later duplicates win inside values too; objects come back as maps.
  auto v = json::parse(R"({"m":{"b":1,"a":2,"b":3},"l":[{},[],null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"l":[{},[],null],"m":{"a":2,"b":3}})");
}

// The readers a request's arguments are made of: each kind takes its whole
// range and refuses what lies outside it, null leaves a field as it was (an
// optional one unset), and the later of two members wins, inside maps too.
TEST(Json, DecodeRecordReaders) {
  struct Rec {
    uint16_t cols = 0;
    uint32_t channel = 0;
    int64_t since = 0;
    bool force = false;
    std::optional<int64_t> mode;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::map<std::string, int64_t> offsets;
    std::map<std::string, uint64_t> gens;
  };
  static constexpr json::Field<Rec> Fields[] = {
      {"cols", [](const json::Doc& v, Rec& r) { return json::readUnsigned(v, r.cols); }},
      {"channel", [](const json::Doc& v, Rec& r) { return json::readUnsigned(v, r.channel); }},
      {"since", [](const json::Doc& v, Rec& r) { return json::readSigned(v, r.since); }},
      {"force", [](const json::Doc& v, Rec& r) { return json::readBool(v, r.force); }},
      {"mode", [](const json::Doc& v, Rec& r) { return json::readOptionalInt(v, r.mode); }},
      {"argv", [](const json::Doc& v, Rec& r) { return json::readStringList(v, r.argv); }},
      {"env", [](const json::Doc& v, Rec& r) { return json::readStringMap(v, r.env); }},
      {"offsets", [](const json::Doc& v, Rec& r) { return json::readIntMap(v, r.offsets); }},
      {"gens", [](const json::Doc& v, Rec& r) { return json::readUintMap(v, r.gens); }},
  };
  auto decode = [](std::string_view text) -> std::optional<Rec> {
    Rec r;
    if (!json::decodeRecord<Rec>(text, Fields, "a record", r)) return std::nullopt;
    return r;
  };

  auto full = decode(R"({"COLS":65535,"channel":4294967295,"since":-3,"force":true,"mode":0,"argv":["ls","-l"],)"
                     R"("env":{"A":"1","A":"2"},"offsets":{"claude":5},"gens":{"claude":18446744073709551615}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cols, 65535);
  EXPECT_EQ(full->channel, 4294967295u);
  EXPECT_EQ(full->since, -3);
  EXPECT_TRUE(full->force);
  ASSERT_TRUE(full->mode.has_value());
  EXPECT_EQ(*full->mode, 0);
  EXPECT_EQ(full->argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(full->env.at("A"), "2");
  EXPECT_EQ(full->offsets.at("claude"), 5);
  EXPECT_EQ(full->gens.at("claude"), 18446744073709551615ull);

  EXPECT_FALSE(decode(R"({"mode":3,"mode":null})")->mode.has_value());
  EXPECT_EQ(decode(R"({"cols":7,"cols":null})")->cols, 7);

  for (const char* bad :
       {R"({"cols":65536})", R"({"cols":24.0})", R"({"channel":-1})", R"({"since":9223372036854775808})",
        R"({"force":"yes"})", R"({"mode":"0644"})", R"({"argv":"ls"})", R"({"argv":[1]})", R"({"env":{"A":1}})",
        R"({"offsets":{"a":0.5}})", R"({"gens":{"a":-1}})", "[1,2]"})
    EXPECT_FALSE(decode(bad)) << bad;

  // One known map with many entries.
  std::string env = "{\"env\":{";
  for (size_t i = 0; i < 100000; ++i) env += "\"V" + std::to_string(i) + "\":\"x\",";
  env += R"("V0":"last"}})";
  auto big = decode(env);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->env.size(), 100000u);
  EXPECT_EQ(big->env.at("V0"), "last");
}
