#include "json/rpc.h"

#include <gtest/gtest.h>

using namespace dudave;

TEST(Rpc, Classify) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
    std::string method;
  };
  std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", "7", "tools/list"},
      {R"({"id":"a","method":"m"})", R"("a")", "m"},
      {R"({"id":"","method":"m"})", R"("")", "m"},
      {R"({"id":{"k":[1,"x"]},"method":"m"})", R"({"k":[1,"x"]})", "m"},
      {R"({"id":-3,"result":{}})", "-3", ""},
      {R"({"id":1.5,"method":"m"})", "1.5", "m"},
      {R"({"id":"a<b","method":"m"})", R"("a<b")", "m"},
      // Member names in any case; the later duplicate wins.
      {R"({"ID":1,"Method":"m"})", "1", "m"},
      {R"({"id":1,"id":2,"method":"a","method":"b"})", "2", "b"},
      {R"({"id":1,"method":null})", "1", ""},
      // Notifications and the like.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, "notifications/initialized"},
      {R"({"id":null,"method":"m"})", std::nullopt, "m"},
      // Not a message at all.
      {R"({"id":1,"method":5})", std::nullopt, ""},
      {R"([{"id":1,"method":"m"}])", std::nullopt, ""},
      {"not json", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"null", std::nullopt, ""},
      // Invalid UTF-8 reads as U+FFFD.
      {"{\"id\":\"\xFF\",\"method\":\"m\"}", "\"\xEF\xBF\xBD\"", "m"},
  };
  // Nothing is built, so no depth is too deep, in the id or around it.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  cases.push_back({R"({"id":)" + nested(100000) + R"(,"method":"m"})", nested(100000), "m"});
  cases.push_back({R"({"id":)" + nested(100000).substr(1) + R"(,"method":"m"})", std::nullopt, ""});
  cases.push_back({R"({"id":1,"method":"m","params":)" + nested(2000000) + "}", "1", "m"});
  cases.push_back({R"({"id":1,"method":"m","params":)" + nested(2000000).substr(1) + "}", std::nullopt, ""});
  for (auto& c : cases) {
    auto r = json::rpcID(c.text);
    EXPECT_EQ(r.id, c.id) << c.text.substr(0, 80);
    EXPECT_EQ(r.method, c.method) << c.text.substr(0, 80);
  }
}

// The id is the bytes the agent wrote, whatever a parser would make of them;
// it is matched against answers and written back as it is.
TEST(Rpc, IdIsItsOwnText) {
  const std::vector<std::string> ids = {
      "1e2",
      "12345678901234567890123",
      "1E400",
      "-0",
      "-0.0e-0",
      R"("a")",
      R"("\ud800")",
      R"("\ud83d\ude00")",
      R"("\u00E9\/")",
      "[ 1 ,\t{ \"k\" : [ ] } ]",
      "{}",
      "true",
  };
  for (auto& id : ids) {
    for (auto& text : {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"m"})",
                       " {\r\n\"id\" :\t" + id + " , \"method\" : \"m\" } "}) {
      auto r = json::rpcID(text);
      EXPECT_EQ(r.id, id) << text;
      EXPECT_EQ(r.method, "m") << text;
      EXPECT_EQ(json::rpcError(r.id.value_or("none"), "x"),
                R"({"error":{"code":-32000,"message":"x"},"id":)" + id + R"(,"jsonrpc":"2.0"})");
    }
  }
}

// Text outside the grammar is no message: answering it would guess an id.
TEST(Rpc, MalformedTextIsNoMessage) {
  const std::vector<std::string> texts = {
      R"({"id":01,"method":"m"})",    R"({"id":1.,"method":"m"})",       R"({"id":.5,"method":"m"})",
      R"({"id":1e,"method":"m"})",    R"({"id":+1,"method":"m"})",       R"({"id":-,"method":"m"})",
      R"({"id":"\x","method":"m"})",  R"({"id":"\u12g4","method":"m"})", "{\"id\":\"a\tb\",\"method\":\"m\"}",
      R"({"id":"a,"method":"m"})",    R"({"id":[1,],"method":"m"})",     R"({"id":[1 2],"method":"m"})",
      R"({"id":{"k"},"method":"m"})", R"({"id":{"k":1,},"method":"m"})", R"({"id":{1:2},"method":"m"})",
      R"({"id":[1}],"method":"m"})",  R"({"id":tru,"method":"m"})",      R"({"id":1,"method":"m",})",
      R"({"id":1 "method":"m"})",     R"({"id":1,"method":"m"} x)",      R"({"id":1,"method":"m"}{})",
      R"({"id":1,"method":"m")",      R"({"id":1,"method":"m"]})",       R"({id:1,"method":"m"})",
      R"({"id":1,"method":["m"]})",
  };
  for (auto& t : texts) {
    auto r = json::rpcID(t);
    EXPECT_EQ(r.id, std::nullopt) << t;
    EXPECT_EQ(r.method, "") << t;
  }
}

TEST(Rpc, MemberNamesAndMethodAreDecoded) {
  auto r = json::rpcID(R"({"\u0069D":2,"m\u0065thod":"a\"\u00e9\ud800\n"})");
  EXPECT_EQ(r.id, "2");
  EXPECT_EQ(r.method, "a\"\xC3\xA9\xEF\xBF\xBD\n");
  // A method read before a later null keeps its value; a later null id
  // makes a notification.
  r = json::rpcID(R"({"method":"m","id":1,"method":null,"id":null})");
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(r.method, "m");
}

TEST(Rpc, ErrorKeepsTheIdsKind) {
  EXPECT_EQ(json::rpcError("7", "Kelmo is not connected"),
            R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::rpcError(R"("a")", "Kelmo daemon restarted \u2014 please retry"),
            "{\"error\":{\"code\":-32000,\"message\":\"Kelmo daemon restarted \xE2\x80\x94 please retry\"},"
            "\"id\":\"a\",\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(json::rpcError(R"({"k":1})", "x"),
            R"({"error":{"code":-32000,"message":"x"},"id":{"k":1},"jsonrpc":"2.0"})");
}
