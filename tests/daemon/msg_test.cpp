#include "daemon/msg.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "sys/fd.h"
#include "sys/io.h"

using namespace dudave;
using dudave::daemon::decodeMsg;

namespace {
std::string body(const wire::Bytes& f) { return f.substr(5); }
}  // namespace

TEST(Msg, Builders) {
  EXPECT_EQ(body(daemon::res(5, json::object({{"sessions", 0}}))), R"({"id":5,"ok":true,"sessions":0,"t":"res"})");
  EXPECT_EQ(body(daemon::resErr(0, "busy")), R"({"error":"busy","id":0,"ok":false,"t":"res"})");
  EXPECT_EQ(body(daemon::ev("replaced")), R"({"ev":"replaced","t":"ev"})");
  EXPECT_EQ(body(daemon::ev("exit", json::object({{"key", "main"}, {"code", 0}}))),
            R"({"code":0,"ev":"exit","key":"main","t":"ev"})");
  EXPECT_EQ(body(daemon::res(1, json::object({{"s", "<"}}))), R"({"id":1,"ok":true,"s":"\u003c","t":"res"})");
  EXPECT_EQ(body(daemon::res(1, json::object({{"list", nullptr}}))), R"({"id":1,"list":null,"ok":true,"t":"res"})");
  EXPECT_EQ(daemon::res(2)[4], 'J');
}

TEST(Msg, DecodeAccepts) {
  auto m = decodeMsg(R"({"T":"req","OP":"sessions"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "req");
  EXPECT_EQ(m->op, "sessions");
  EXPECT_EQ(m->id, 0);

  EXPECT_EQ(decodeMsg(R"({"id":4})")->id, 4);
  EXPECT_EQ(decodeMsg(R"({"Id":5})")->id, 5);
  EXPECT_EQ(decodeMsg(R"({"id":1,"id":2})")->id, 2);
  EXPECT_EQ(decodeMsg(R"({"id":null,"key":null})")->id, 0);
  EXPECT_EQ(decodeMsg(R"({"unknown":[1,2],"cols":65535})")->cols, 65535);
  EXPECT_TRUE(decodeMsg("null").has_value());
  EXPECT_EQ(decodeMsg(R"({"channel":4294967295})")->channel, 4294967295u);

  auto full = decodeMsg(
      R"({"t":"req","id":9,"op":"open","key":"k","cwd":"/tmp","cols":100,"rows":30,"since":-3,)"
      R"("env":{"A":"1"},"argv":["ls","-l"],"offsets":{"claude":5},"gens":{"claude":18446744073709551615},)"
      R"("force":true,"mode":0,"max_bytes":10,"timeout_ms":100,"max":7,"conn":3,"url":"u","path":"p","data":"d"})");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->since, -3);
  EXPECT_EQ(full->env.at("A"), "1");
  EXPECT_EQ(full->argv, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_EQ(full->gens.at("claude"), 18446744073709551615ull);
  EXPECT_EQ(full->offsets.at("claude"), 5);
  EXPECT_TRUE(full->force);
  ASSERT_TRUE(full->mode.has_value());
  EXPECT_EQ(*full->mode, 0);
  EXPECT_EQ(*full->maxBytes, 10);

  auto unset = decodeMsg(R"({"mode":null})");
  EXPECT_FALSE(unset->mode.has_value());
  EXPECT_FALSE(unset->maxBytes.has_value());
}

TEST(Msg, DecodeRejects) {
  const char* bad[] = {
      R"({"t":"req","op":"resize","channel":1,"cols":80,"rows":24.5})",
      R"({"rows":24.0})",
      R"({"cols":65536})",
      R"({"channel":-1})",
      R"({"id":"7"})",
      R"({"id":9223372036854775808})",
      R"({"force":"yes"})",
      R"({"argv":"ls"})",
      R"({"env":{"A":1}})",
      R"({"gens":{"a":-1}})",
      R"([1,2])",
      R"("str")",
      R"({"t":)",
      "",
  };
  for (auto* b : bad) EXPECT_FALSE(decodeMsg(b).has_value()) << b;
}

// Members apply in text order whatever their letter case, so the last one
// given wins.
TEST(Msg, DecodeTextOrder) {
  struct Case {
    const char* text;
    int64_t id;
  };
  Case cases[] = {
      {R"({"id":1,"ID":2,"id":3})", 3},       {R"({"ID":1,"id":2})", 2},    {R"({"id":2,"ID":1})", 1},
      {R"({"iD":5,"x":{"id":9},"Id":6})", 6}, {R"({"id":4,"id":null})", 4},
  };
  for (auto& c : cases) {
    auto m = decodeMsg(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->id, c.id) << c.text;
  }
  EXPECT_EQ(decodeMsg(R"({"env":{"A":"1","A":"2"}})")->env.at("A"), "2");
}

// Many keys, none or all of them known: decoding walks the text once. The
// cost is measured in bench/msg_bench.cpp; here the results must be right.
TEST(Msg, DecodeManyKeys) {
  auto object = [](size_t n, auto member, std::string tail) {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += member(i) + ",";
    return s + tail + "}";
  };
  auto unknown = [](size_t i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i); };

  // A full-size frame of unknown keys, with the known ones last.
  std::string big;
  for (size_t n = 160000;; n += 40000) {
    big = object(n, unknown, R"("t":"req","id":42,"op":"sessions")");
    if (big.size() >= wire::MaxFrame - 64 * 1024) break;
  }
  auto m = decodeMsg(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 42);
  EXPECT_EQ(m->op, "sessions");

  // The same key given many times in its letter-case variants.
  auto idCase = [](size_t i) { return std::string(i % 2 ? "\"ID\":" : "\"id\":") + std::to_string(i); };
  EXPECT_EQ(decodeMsg(object(200000, idCase, R"("Id":-1)"))->id, -1);

  // One known map with many entries.
  auto envEntry = [](size_t i) { return "\"V" + std::to_string(i) + "\":\"x\""; };
  auto env = decodeMsg("{\"env\":" + object(100000, envEntry, R"("V0":"last")") + "}");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->env.size(), 100000u);
  EXPECT_EQ(env->env.at("V0"), "last");

  // Unknown values of any depth are walked, not built; past the deepest
  // nesting a reader accepts, the text is refused.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(decodeMsg("{\"x\":" + nested(json::MaxDepth - 1) + ",\"id\":7}")->id, 7);
  EXPECT_FALSE(decodeMsg("{\"x\":" + nested(json::MaxDepth) + ",\"id\":7}"));
  EXPECT_FALSE(decodeMsg("{\"argv\":" + nested(json::MaxDepth) + "}"));
}

TEST(Msg, NotConnectedReply) {
  EXPECT_EQ(dudave::daemon::notConnectedReply(R"({"jsonrpc":"2.0","id":7,"method":"tools/call"})"),
            R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(dudave::daemon::notConnectedReply(R"({"id":"a","method":"m"})"),
            R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":"a","jsonrpc":"2.0"})");
  for (const char* none : {R"({"method":"notifications/initialized"})", R"({"id":null,"method":"m"})",
                           R"({"id":3,"result":{}})", "not json", R"([1])"})
    EXPECT_EQ(dudave::daemon::notConnectedReply(none), std::nullopt) << none;
}

// The one loop every role reads its peer with: messages and data in order,
// frames that are neither skipped, and the end told apart from a cut frame.
TEST(Msg, ReadMsgs) {
  for (bool cut : {false, true}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sys::UniqueFd rd(sv[0]), wr(sv[1]);
    std::string in = wire::json(json::object({{"t", "req"}, {"id", 1}, {"op", "sessions"}})) + wire::data(7, "ls\r") +
                     wire::frame('J', {"not json"}) + wire::frame('X', {"other"}) +
                     wire::json(json::object({{"t", "ev"}, {"ev", "mcp"}, {"data", "{}"}}));
    if (cut) in += wire::data(1, "abc").substr(0, 6);
    ASSERT_TRUE(sys::writeAll(wr.get(), in));
    wr.reset();

    std::vector<std::string> seen;
    sys::BufReader reader(rd.get());
    Error end = daemon::readMsgs(
        reader, [&](const daemon::Msg& m) { seen.push_back(m.t + ":" + m.op + m.ev); },
        [&](std::string_view d) { seen.push_back("data:" + std::to_string(d.size())); });
    EXPECT_EQ(seen, (std::vector<std::string>{"req:sessions", "data:7", "ev:mcp"})) << cut;
    EXPECT_EQ(wire::isEOF(end), !cut) << end.text;
  }
}
