#include "daemon/msg.h"

#include <sys/socket.h>

#include <set>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "daemon/requests.h"
#include "os/io.h"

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
  EXPECT_TRUE(decodeMsg("null").has_value());

  auto hello = decodeMsg(R"({"t":"req","id":9,"op":"hello","role":"mcp","protocol":1,"pane":"p","url":"u",)"
                         R"("ev":"mcp","data":"d"})");
  ASSERT_TRUE(hello) << hello.error().text;
  EXPECT_EQ(hello->role, "mcp");
  EXPECT_EQ(hello->protocol, 1);
  EXPECT_EQ(hello->pane, "p");
  EXPECT_EQ(hello->url, "u");
  EXPECT_EQ(hello->ev, "mcp");
  EXPECT_EQ(hello->data, "d");

  // A message is one record whatever its op: a value of the wrong kind under
  // any request's key makes it unreadable, a hello or a request alike.
  EXPECT_FALSE(decodeMsg(R"({"op":"hello","protocol":1,"role":"client","rows":24.5})"));
  EXPECT_FALSE(decodeMsg(R"({"t":"req","op":"sessions","cols":1.5})"));
  EXPECT_FALSE(decodeMsg(R"({"t":"req","op":"sessions","channel":-1})"));
  EXPECT_FALSE(decodeMsg(R"({"t":"req","op":"nosuchop","force":"yes"})"));
}

// Each request decodes its own arguments with the same rules: a value of the
// wrong kind or out of its field's range makes the request unreadable, and
// every key the request does not know is ignored.
TEST(Msg, RequestArguments) {
  struct Case {
    const char* op;
    const char* payload;
    bool ok;
  };
  Case cases[] = {
      {"open",
       R"({"t":"req","id":9,"op":"open","key":"k","cwd":"/tmp","cols":65535,"rows":30,"since":-3,"env":{"A":"1"}})",
       true},
      {"open", R"({"cols":65536})", false},
      {"open", R"({"rows":24.0})", false},
      {"open", R"({"env":{"A":1}})", false},
      {"open", R"({"unknown":[1,2],"argv":"not open's"})", true},
      {"resize", R"({"t":"req","op":"resize","channel":1,"cols":80,"rows":24.5})", false},
      {"resize", R"({"channel":4294967295})", true},
      {"resize", R"({"channel":-1})", false},
      {"close", R"({"channel":4294967296})", false},
      {"kill", R"({"key":1})", false},
      {"shutdown", R"({"force":true})", true},
      {"shutdown", R"({"force":"yes"})", false},
      {"exec", R"({"argv":["ls","-l"],"cwd":"~","timeout_ms":100})", true},
      {"exec", R"({"argv":"ls"})", false},
      {"exec", R"({"timeout_ms":1.5})", false},
      {"fs.list", R"({"path":"p","max":7})", true},
      {"fs.list", R"({"max":"7"})", false},
      {"fs.read", R"({"path":"p","max_bytes":null})", true},
      {"fs.read", R"({"max_bytes":0.5})", false},
      {"fs.write", R"({"path":"p","data":"d","mode":0})", true},
      {"fs.write", R"({"mode":"0644"})", false},
      {"fs.stat", R"({"path":["p"]})", false},
      {"mcp.reply", R"({"conn":3,"data":"{}"})", true},
      {"mcp.reply", R"({"conn":-3})", false},
      {"hooks.subscribe", R"({"offsets":{"claude":5},"gens":{"claude":18446744073709551615}})", true},
      {"hooks.subscribe", R"({"gens":{"a":-1}})", false},
      {"hooks.subscribe", R"({"offsets":{"a":"5"}})", false},
      {"upgrade", R"({"path":false})", false},
      {"sessions", R"({"cols":1.5,"anything":{}})", true},
      {"sessions", R"([1])", false},
  };
  for (auto& c : cases) {
    auto* r = dudave::daemon::findRequest(c.op);
    ASSERT_NE(r, nullptr) << c.op;
    EXPECT_EQ(r->check(c.payload).has_value(), c.ok) << c.op << " " << c.payload;
  }
}

// One table serves the client link and the status role: every op has one
// entry, and the status role's are those flagged read-only.
TEST(Msg, RequestTable) {
  std::set<std::string_view> ops, readOnly;
  for (auto* r : dudave::daemon::allRequests()) {
    EXPECT_TRUE(ops.insert(r->op).second) << r->op;
    if (r->flags & dudave::daemon::ReadOnly) readOnly.insert(r->op);
  }
  EXPECT_EQ(ops,
            (std::set<std::string_view>{"open", "close", "resize", "kill", "sessions", "shutdown", "exec", "fs.list",
                                        "fs.stat", "fs.read", "fs.write", "mcp.reply", "hooks.subscribe", "upgrade"}));
  EXPECT_EQ(readOnly, std::set<std::string_view>{"sessions"});
  EXPECT_EQ(dudave::daemon::findRequest("hello"), nullptr);
  EXPECT_EQ(dudave::daemon::findRequest("Sessions"), nullptr);
}

TEST(Msg, DecodeRejects) {
  const char* bad[] = {
      R"({"id":"7"})",
      R"({"id":9223372036854775808})",
      R"({"t":1})",
      R"({"protocol":1.5})",
      R"({"op":null,"role":[]})",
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

  // A full-size frame of unknown keys, with the known ones last: built once,
  // member by member, up to just under the frame limit.
  const std::string known = R"("t":"req","id":42,"op":"sessions")";
  std::string big = "{";
  for (size_t i = 0; big.size() + known.size() + 1 < wire::MaxFrame - 64 * 1024; ++i) big += unknown(i) + ",";
  big += known + "}";
  auto m = decodeMsg(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 42);
  EXPECT_EQ(m->op, "sessions");

  // The same key given many times in its letter-case variants.
  auto idCase = [](size_t i) { return std::string(i % 2 ? "\"ID\":" : "\"id\":") + std::to_string(i); };
  EXPECT_EQ(decodeMsg(object(200000, idCase, R"("Id":-1)"))->id, -1);

  // Unknown values of any depth are walked, not built; past the deepest
  // nesting a reader accepts, the text is refused.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(decodeMsg("{\"x\":" + nested(json::MaxDepth - 1) + ",\"id\":7}")->id, 7);
  EXPECT_FALSE(decodeMsg("{\"x\":" + nested(json::MaxDepth) + ",\"id\":7}"));
  EXPECT_FALSE(dudave::daemon::findRequest("exec")->check("{\"argv\":" + nested(json::MaxDepth) + "}"));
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
    UniqueFd rd(sv[0]), wr(sv[1]);
    std::string in = wire::json(json::object({{"t", "req"}, {"id", 1}, {"op", "sessions"}})) + wire::data(7, "ls\r") +
                     wire::frame('J', {"not json"}) + wire::frame('X', {"other"}) +
                     wire::json(json::object({{"t", "ev"}, {"ev", "mcp"}, {"data", "{}"}}));
    if (cut) in += wire::data(1, "abc").substr(0, 6);
    ASSERT_TRUE(os::writeAll(wr.get(), in));
    wr.reset();

    std::vector<std::string> seen;
    os::BufReader reader(rd.get());
    Error end = daemon::readMsgs(
        reader, [&](const daemon::Msg& m) { seen.push_back(m.t + ":" + m.op + m.ev); },
        [&](std::string_view d) { seen.push_back("data:" + std::to_string(d.size())); });
    EXPECT_EQ(seen, (std::vector<std::string>{"req:sessions", "data:7", "ev:mcp"})) << cut;
    EXPECT_EQ(wire::isEof(end), !cut) << end.text;
  }
}
