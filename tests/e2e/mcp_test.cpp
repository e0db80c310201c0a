// The agent tool bridge end to end: `dudave mcp` processes of the built
// binary, the daemon's relay, and our client speaking for the application.
#include <signal.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "os/io.h"
#include "os/unixsock.h"
#include "support/fixture.h"

using namespace testutil;
using startup::CommandProc;

namespace {

const std::string NotConnected = R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":)";
const std::string Restarted =
    "{\"error\":{\"code\":-32000,\"message\":\"Kelmo daemon restarted \xE2\x80\x94 please retry\"},\"id\":";

const std::string Gone =
    "{\"error\":{\"code\":-32000,\"message\":\"Kelmo disconnected \xE2\x80\x94 please retry\"},\"id\":";
const std::string TooLarge = R"({"error":{"code":-32000,"message":"Kelmo's answer is too large to relay"},"id":)";
const std::string TooMany = R"({"error":{"code":-32000,"message":"Kelmo has too many requests in flight"},"id":)";

std::string answer(const std::string& head, const std::string& id) { return head + id + R"(,"jsonrpc":"2.0"})"; }

class McpTest : public DaemonFixture {
 protected:
  void SetUp() override {
    // A bridge that ends early closes the pipe we write to.
    ::signal(SIGPIPE, SIG_IGN);
    DaemonFixture::SetUp();
  }
  std::unique_ptr<CommandProc> bridge(const std::vector<std::string>& env = {}) {
    return std::make_unique<CommandProc>(home.path(), std::vector<std::string>{"mcp"}, env);
  }
  // A bridge that is registered: with no client, a request is answered by
  // the daemon itself.
  std::unique_ptr<CommandProc> registered(const std::string& pane) {
    auto b = bridge({"KELMO_PANE=" + pane});
    b->write(R"({"id":"ping","method":"ping"})"
             "\n");
    EXPECT_EQ(b->readLine(), answer(NotConnected, R"("ping")")) << b->stderrText();
    return b;
  }
};

TEST_F(McpTest, WithoutAClientTheDaemonAnswersRequestsOnly) {
  auto b = bridge();
  const std::string lines = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":"a","method":"tools/call"})"
                            "\n"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":null,"method":"x"})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":3,"result":{}})"
                            "\n"
                            "not json\n"
                            "\r\n"
                            "\n"
                            R"({"id":{"k":[1]},"method":"x"})"
                            "\r\n"
                            "{\"id\":\"\xFF\",\"method\":\"x\"}\n";
  // Two million brackets deep in its parameters: still answered, by both
  // sides without building them.
  const std::string deep = std::string(2000000, '[') + std::string(2000000, ']');
  b->write(lines + R"({"id":9,"method":"x","params":)" + deep + "}\n" +
           R"({"id":"end","method":"x"})"
           "\n");
  const std::vector<std::string> want = {
      R"({"error":{"code":-32000,"message":"Kelmo is not connected"},"id":7,"jsonrpc":"2.0"})",
      answer(NotConnected, R"("a")"),
      answer(NotConnected, R"({"k":[1]})"),
      answer(NotConnected, "\"\xEF\xBF\xBD\""),
      answer(NotConnected, "9"),
      answer(NotConnected, R"("end")"),
  };
  // Reading 4 MB of brackets twice takes seconds under the sanitizers on a
  // busy machine; the limit here only bounds a hang.
  for (auto& w : want) EXPECT_EQ(b->readLine(60s), w) << b->stderrText();
  b->closeInput();
  EXPECT_EQ(b->readLine(60s), std::nullopt);
  EXPECT_EQ(b->wait(60s), 0);
  EXPECT_EQ(b->stderrText(), "");
}

// An answer carries the id in the very bytes the agent wrote, whatever a
// number or string type would make of them.
TEST_F(McpTest, AnswersCarryTheIdAsTheAgentWroteIt) {
  auto b = bridge();
  const std::vector<std::string> ids = {
      "1e2", "12345678901234567890123", R"("\ud800")", "1E400", "-0", R"("a")", "[ 1 ,\t{ \"k\" : \"<&>\" } ]",
  };
  for (auto& id : ids)
    b->write(R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"method":"m"})"
             "\n");
  b->write("{\"id\" :  1e2 \t, \"method\":\"m\"}\n");
  for (auto& id : ids) EXPECT_EQ(b->readLine(), answer(NotConnected, id)) << b->stderrText();
  EXPECT_EQ(b->readLine(), answer(NotConnected, "1e2"));
}

// An application that goes away, by losing its link or by being replaced,
// leaves no request it was asked unanswered.
TEST_F(McpTest, RequestsOfAClientThatGoesAreFailed) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "dropped");
    auto c = attach();
    auto b = bridge();
    auto open = c->event("mcp.open");
    ASSERT_FALSE(open.is_null());
    const int n = open["conn"].get<int>();
    b->write(R"({"id":1e2,"method":"slow"})"
             "\n"
             R"({"id":"\ud800","method":"slow"})"
             "\n"
             R"({"id":7,"method":"fast"})"
             "\n"
             R"({"method":"note"})"
             "\n");
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(c->event("mcp").is_null());
    ASSERT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", n}, {"data", R"({"id":7,"result":{}})"}})["ok"], true);
    ASSERT_EQ(b->readLine(), R"({"id":7,"result":{}})");

    std::unique_ptr<Client> next;
    if (replaced) next = attach();
    else c.reset();
    std::set<std::string> failed;
    for (int i = 0; i < 2; ++i) failed.insert(b->readLine().value_or("none"));
    EXPECT_EQ(failed, (std::set<std::string>{answer(Gone, "1e2"), answer(Gone, R"("\ud800")")}));

    // Nothing else was pending, and the bridge goes on.
    const std::string eight = R"({"id":8,"method":"m"})";
    b->write(eight + "\n");
    if (replaced) {
      ASSERT_FALSE(next->event("mcp", 10s, [&](const json& m) { return m["data"] == eight; }).is_null());
      next.reset();
      EXPECT_EQ(b->readLine(), answer(Gone, "8"));
    } else {
      EXPECT_EQ(b->readLine(), answer(NotConnected, "8"));
    }
  }
}

// An answer whose relay frame would pass the frame limit (escaping makes a
// "<" six bytes) is not relayed: the bridge would drop its link and every
// request in flight. The application hears "efbig", the agent an error.
TEST_F(McpTest, AnswerTooLargeToRelayIsRefused) {
  auto c = attach();
  auto b = bridge();
  auto open = c->event("mcp.open");
  ASSERT_FALSE(open.is_null());
  const int n = open["conn"].get<int>();
  b->write(R"({"id":1,"method":"m"})"
           "\n"
           R"({"id":2,"method":"m"})"
           "\n"
           R"({"id":3,"method":"m"})"
           "\n");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(c->event("mcp").is_null());

  // The answer's bytes that make a relay frame of exactly the limit, plus `more`.
  auto sized = [](int id, size_t more) {
    auto data = [&](size_t pad) {
      return R"({"id":)" + std::to_string(id) + R"(,"result":")" + std::string(699000, '<') + std::string(pad, 'x') +
             R"("})";
    };
    auto relayed = dudave::wire::json(dudave::json::object({{"data", data(0)}, {"ev", "mcp"}, {"t", "ev"}}));
    return data(dudave::wire::MaxFrame - (relayed.size() - 4) + more);
  };
  // Sent as the application may write it, without escaping "<": the request
  // itself is well within the limit.
  auto reply = [&](const std::string& data) {
    json req{{"t", "req"}, {"id", 77}, {"op", "mcp.reply"}, {"conn", n}, {"data", data}};
    c->sendRaw(dudave::wire::frame('J', {req.dump()}));
    return c->reply(77, 60s);
  };

  const std::string fits = sized(1, 0);
  EXPECT_EQ(reply(fits)["ok"], true);
  EXPECT_EQ(b->readLine(60s), fits);
  auto refused = reply(sized(2, 1));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "efbig");
  EXPECT_EQ(b->readLine(60s), answer(TooLarge, "2"));
  // The bridge's link is whole: the next answer arrives, not a restart error.
  ASSERT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", n}, {"data", R"({"id":3,"result":{}})"}})["ok"], true);
  EXPECT_EQ(b->readLine(), R"({"id":3,"result":{}})");
}

// A message too large to relay is answered with an error that says so, by
// the bridge when its own frame would be too large, by the daemon when the
// event would not fit beside the rest of the client's output (a peer may
// send "<" unescaped; the event carries it as six bytes). Either way the
// application's link, panes included, stays up.
TEST_F(McpTest, MessageTooLargeToRelayIsRefused) {
  const std::string refused = R"({"error":{"code":-32000,"message":"Kelmo cannot take a message this large"},"id":5,)"
                              R"("jsonrpc":"2.0"})";
  auto c = attach();
  auto b = bridge();
  ASSERT_FALSE(c->event("mcp.open").is_null());
  const std::string big = R"({"id":5,"method":"m","params":")" + std::string(3 << 20, '<') + "\"}";
  b->write(big +
           "\n"
           R"({"id":6,"method":"m"})"
           "\n");
  EXPECT_EQ(b->readLine(60s), refused);
  auto next = c->event("mcp", 60s);
  ASSERT_FALSE(next.is_null());
  EXPECT_EQ(next["data"], R"({"id":6,"method":"m"})");

  Client peer(daemon->sockPath());
  ASSERT_EQ(peer.hello("mcp")["ok"], true);
  ASSERT_FALSE(c->event("mcp.open").is_null());
  const std::string data = R"({\"id\":5,\"method\":\"m\",\"params\":\")" + std::string(3 << 20, '<') + R"(\"})";
  peer.sendRaw(dudave::wire::frame('J', {R"({"t":"ev","ev":"mcp","data":")" + data + R"("})"}));
  auto got = peer.event("mcp", 60s);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["data"], refused);
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(c->call(json{{"op", "sessions"}}, 30s)["ok"], true);
}

// What a bridge has in flight towards an application that does not answer is
// bounded: past the bound its requests are refused at once, and what was
// relayed is still failed when the application goes.
TEST_F(McpTest, RequestsInFlightAreBounded) {
  auto c = attach();
  auto b = bridge();
  auto open = c->event("mcp.open");
  ASSERT_FALSE(open.is_null());
  const int n = open["conn"].get<int>();
  auto id = [](int i) { return "\"" + std::to_string(i) + std::string(100000, '.') + "\""; };
  auto req = [&](int i) { return R"({"id":)" + id(i) + R"(,"method":"m"})"; };
  const int total = 60;
  // The refusals are longer than a pipe holds: they are read while the
  // requests are written, up to a line the application sends last.
  const std::string last = R"({"method":"last"})";
  std::vector<std::string> refused;
  std::thread drain([&] {
    for (auto line = b->readLine(60s); line && *line != last; line = b->readLine(60s)) refused.push_back(*line);
  });
  std::string lines;
  for (int i = 0; i < total; ++i) lines += req(i) + "\n";
  b->write(lines + R"({"method":"end"})"
                   "\n");
  const bool ended = !c->event("mcp", 60s, [](const json& m) { return m["data"] == R"({"method":"end"})"; }).is_null();
  EXPECT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", n}, {"data", last}})["ok"], true);
  drain.join();
  ASSERT_TRUE(ended);
  // The first ones reach the application, the rest are refused, in order.
  std::set<std::string> seen;
  for (auto& f : c->frames())
    if (f.msg.value("ev", "") == "mcp") seen.insert(f.msg.value("data", ""));
  int relayed = 0;
  while (relayed < total && seen.contains(req(relayed))) ++relayed;
  ASSERT_GT(relayed, 0);
  ASSERT_LT(relayed, total);
  for (int i = relayed; i < total; ++i) EXPECT_FALSE(seen.contains(req(i))) << i;
  std::vector<std::string> wantRefused;
  for (int i = relayed; i < total; ++i) wantRefused.push_back(answer(TooMany, id(i)));
  EXPECT_EQ(refused, wantRefused);

  // An answer makes room again.
  ASSERT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", n}, {"data", R"({"id":)" + id(0) + R"(,"result":1})"}})["ok"],
            true);
  EXPECT_EQ(b->readLine(), R"({"id":)" + id(0) + R"(,"result":1})");
  b->write(req(total) + "\n");
  ASSERT_FALSE(c->event("mcp", 10s, [&](const json& m) { return m["data"] == req(total); }).is_null());

  std::set<std::string> want;
  for (int i = 1; i < relayed; ++i) want.insert(answer(Gone, id(i)));
  want.insert(answer(Gone, id(total)));
  c.reset();
  std::set<std::string> failed;
  for (size_t i = 0; i < want.size(); ++i) failed.insert(b->readLine().value_or("none"));
  EXPECT_EQ(failed, want);
}

TEST_F(McpTest, RoundTripThroughTheClient) {
  auto c = attach();
  auto b = bridge({"KELMO_PANE=outer"});
  // Started outside every session: the hello's pane counts.
  auto open = c->event("mcp.open");
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open, (json{{"conn", 1}, {"ev", "mcp.open"}, {"pane", "outer"}, {"t", "ev"}}));

  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
      {"   ", "   "},
      {"not json\r", "not json"},
      {"{\"x\":\"\xC3\x28\"}", "{\"x\":\"\xEF\xBF\xBD(\"}"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
  };
  for (auto& [line, data] : lines) b->write(line + "\n");
  for (auto& [line, data] : lines) {
    auto m = c->event("mcp");
    ASSERT_FALSE(m.is_null()) << line;
    EXPECT_EQ(m, (json{{"conn", 1}, {"data", data}, {"ev", "mcp"}, {"t", "ev"}}));
  }

  const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
  auto ok = c->call(json{{"op", "mcp.reply"}, {"conn", 1}, {"data", result}});
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok.size(), 3u) << ok.dump();  // t, id, ok: nothing more
  EXPECT_EQ(b->readLine(), result);
  // A request of the application reaches the agent the same way.
  EXPECT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", 1}, {"data", R"({"id":"s","method":"sampling"})"}})["ok"], true);
  EXPECT_EQ(b->readLine(), R"({"id":"s","method":"sampling"})");

  EXPECT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", 9}, {"data", "{}"}})["error"], "enoent");

  b->closeInput();
  EXPECT_EQ(b->wait(), 0);
  EXPECT_EQ(c->event("mcp.close"), (json{{"conn", 1}, {"ev", "mcp.close"}, {"t", "ev"}}));
  EXPECT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", 1}, {"data", result}})["error"], "enoent");
}

TEST_F(McpTest, NumbersAndAnnouncementToALaterClient) {
  auto one = registered("p1");
  auto two = registered("p2");
  // The hello reply first, then one "mcp.open" per running bridge.
  auto c = attach();
  ASSERT_TRUE(startup::eventually([&] { return c->frames().size() >= 3; }));
  auto frames = c->frames();
  EXPECT_EQ(frames[0].msg["t"], "res");
  std::set<std::pair<int, std::string>> opened;
  for (int i : {1, 2}) {
    EXPECT_EQ(frames[i].msg["ev"], "mcp.open");
    opened.emplace(frames[i].msg["conn"].get<int>(), frames[i].msg["pane"].get<std::string>());
  }
  EXPECT_EQ(opened, (std::set<std::pair<int, std::string>>{{1, "p1"}, {2, "p2"}}));
  for (int i : {1, 2}) EXPECT_EQ(c->event("mcp.open")["conn"], frames[i].msg["conn"]);

  // Messages of both reach the client, tagged with their numbers.
  two->write(R"({"id":2,"method":"b"})"
             "\n");
  EXPECT_EQ(c->event("mcp")["conn"], 2);
  one->closeInput();
  EXPECT_EQ(c->event("mcp.close")["conn"], 1);
  // Numbers are not reused.
  auto three = bridge({"KELMO_PANE=p3"});
  EXPECT_EQ(c->event("mcp.open"), (json{{"conn", 3}, {"ev", "mcp.open"}, {"pane", "p3"}, {"t", "ev"}}));
  // A client attaching later hears of exactly the bridges still running.
  auto c2 = attach();
  std::set<int> later;
  for (int i = 0; i < 2; ++i) later.insert(c2->event("mcp.open")["conn"].get<int>());
  EXPECT_EQ(later, (std::set<int>{2, 3}));
}

TEST_F(McpTest, BridgeInAPaneBelongsToThatPane) {
  auto c = attach();
  auto r = c->call(json{{"op", "open"}, {"key", "p1"}, {"since", 0}, {"cols", 200}, {"rows", 24}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  uint32_t ch = r["channel"].get<uint32_t>();
  // The agent claims another pane; where it runs decides.
  c->sendData(ch, "KELMO_PANE=other '" + dudaveBin() + "' mcp\n");
  auto open = c->event("mcp.open", 15s);
  ASSERT_FALSE(open.is_null());
  EXPECT_EQ(open["pane"], "p1");
  const int n = open["conn"].get<int>();

  // The pane's terminal is the agent's standard streams.
  c->sendData(ch, R"({"id":5,"method":"tools/list"})"
                  "\n");
  auto m = c->event("mcp");
  EXPECT_EQ(m["conn"], n);
  EXPECT_EQ(m["data"], R"({"id":5,"method":"tools/list"})");
  EXPECT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", n}, {"data", R"({"id":5,"result":"from-the-app"})"}})["ok"],
            true);
  EXPECT_TRUE(c->waitData(ch, R"({"id":5,"result":"from-the-app"})"));
  c->sendData(ch, "\x04");
  EXPECT_EQ(c->event("mcp.close")["conn"], n);
}

TEST_F(McpTest, DaemonRestartFailsWhatWasPendingAndTheNextLineReconnects) {
  startup::DaemonReaper reaper{home.path()};
  auto c = attach();
  auto b = bridge();
  ASSERT_FALSE(c->event("mcp.open").is_null());
  b->write(R"({"id":1,"method":"slow"})"
           "\n"
           R"({"id":"two","method":"slow"})"
           "\n"
           R"({"method":"note"})"
           "\n"
           R"({"id":1E400,"method":"slow"})"
           "\n");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(c->event("mcp").is_null());
  // The application answered one of them: it is no longer pending.
  ASSERT_EQ(c->call(json{{"op", "mcp.reply"}, {"conn", 1}, {"data", R"({"id":1,"result":{}})"}})["ok"], true);
  ASSERT_EQ(b->readLine(), R"({"id":1,"result":{}})");
  b->write(R"({"id":3,"method":"slow"})"
           "\n");
  ASSERT_FALSE(c->event("mcp").is_null());

  const int old = daemon->pid();
  ::kill(old, SIGKILL);
  daemon->waitExit();
  std::set<std::string> failed;
  for (int i = 0; i < 3; ++i) failed.insert(b->readLine().value_or("none"));
  EXPECT_EQ(failed,
            (std::set<std::string>{answer(Restarted, R"("two")"), answer(Restarted, "3"), answer(Restarted, "1E400")}));

  // The next line starts a daemon and reaches it; nobody is attached there.
  b->write(R"({"id":4,"method":"again"})"
           "\n");
  EXPECT_EQ(b->readLine(15s), answer(NotConnected, "4")) << b->stderrText();
  EXPECT_NE(startup::lockPid(home.path()), old);
  EXPECT_EQ(startup::servePids(home.path()).size(), 1u);
}

TEST_F(McpTest, OverlongLineEndsTheBridge) {
  auto b = bridge();
  b->write(std::string(4194300, 'x') + "\n");
  EXPECT_EQ(b->wait(30s), 1);
  EXPECT_EQ(b->stderrText(), "dudave: standard input: line longer than 4194299 bytes\n");
}

TEST(Mcp, FirstConnectionFailureEndsTheBridge) {
  ::signal(SIGPIPE, SIG_IGN);  // it may end before reading its input
  // HOME is a file: there is no daemon and none can be started.
  TempDir tmp;
  std::string file = tmp.path() + "/file";
  ASSERT_TRUE(
      dudave::os::writeAll(dudave::UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).get(), "x"));
  auto r = runProgram({dudaveBin(), "mcp"}, testEnv(file),
                      R"({"id":1,"method":"m"})"
                      "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: mkdir " + file + ": not a directory\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(McpTest, AFloodingBridgeIsCutOffAtItsQueueLimit) {
  // A bridge that sends requests and never reads the answers: the daemon
  // holds at most its queue limit for it, then drops it, and goes on.
  auto sock = dudave::os::connectUnix(daemon->sockPath());
  ASSERT_TRUE(sock);
  ASSERT_TRUE(dudave::os::writeAll(
      sock->get(),
      dudave::wire::json(json{{"t", "req"}, {"id", 1}, {"op", "hello"}, {"protocol", 1}, {"role", "mcp"}})));
  const std::string id(8000, 'i');
  const auto frame =
      dudave::wire::json(json{{"t", "ev"}, {"ev", "mcp"}, {"data", json{{"id", id}, {"method", "m"}}.dump()}});
  size_t sent = 0;
  while (sent < (size_t(256) << 20) && dudave::os::writeAll(sock->get(), frame)) sent += frame.size();
  EXPECT_LT(sent, size_t(64) << 20);
  auto c = attach();
  EXPECT_EQ(c->call(json{{"op", "sessions"}}, 60s)["sessions"], json::array());
}

}  // namespace
