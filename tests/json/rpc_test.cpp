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
      {R"({"id":"a<b","method":"m"})", R"("a\u003cb")", "m"},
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
  // Only the id is bounded in depth: a request answers whatever it carries.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  cases.push_back({R"({"id":)" + nested(500) + R"(,"method":"m"})", nested(500), "m"});
  cases.push_back({R"({"id":)" + nested(600) + R"(,"method":"m"})", std::nullopt, ""});
  cases.push_back({R"({"id":1,"method":"m","params":)" + nested(2000000) + "}", "1", "m"});
  cases.push_back({R"({"id":1,"method":"m","params":)" + nested(2000000).substr(1) + "}", std::nullopt, ""});
  for (auto& c : cases) {
    auto r = json::rpcID(c.text);
    EXPECT_EQ(r.id, c.id) << c.text.substr(0, 80);
    EXPECT_EQ(r.method, c.method) << c.text.substr(0, 80);
  }
}

TEST(Rpc, ErrorKeepsTheIdsKind) {
  EXPECT_EQ(json::rpcError("7", "Kelmo is not connected"),
            R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(json::rpcError(R"("a")", "Kelmo daemon restarted \u2014 please retry"),
            "{\"error\":{\"code\":-32000,\"message\":\"Kelmo daemon restarted \xE2\x80\x94 please retry\"},"
            "\"id\":\"a\",\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(json::rpcError(R"({"k":1})", "x"), R"({"error":{"code":-32000,"message":"x"},"id":{"k":1},"jsonrpc":"2.0"})");
}
