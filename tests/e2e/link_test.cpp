// The client link under pressure from its own peer: a returning client with
// many full panes on a slow link, a half-close with replies still queued, a
// replaced link that keeps talking, input that the shell does not read, and
// a command whose output has no end.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "os/bufreader.h"
#include "support/fixture.h"

using namespace testutil;
using startup::eventually;

namespace {

long rssMiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

std::string req(int64_t id, json obj) {
  obj["t"] = "req";
  obj["id"] = id;
  return dudave::wire::json(obj);
}

// A link that reads only when the test says so, frame by frame.
class SlowLink {
 public:
  explicit SlowLink(const std::string& path) : fd_(connectTo(path, 16 << 10)) {
    reader_ = std::make_unique<dudave::os::BufReader>(fd_);
  }
  ~SlowLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void send(const std::string& s) { writeAllFd(fd_, s); }
  // The next frame; false at the end of the stream.
  bool next(Frame& f) {
    auto r = dudave::wire::read(*reader_);
    if (!r) return false;
    f.type = r->type;
    f.payload = std::move(r->payload);
    f.msg = f.type == 'J' ? json::parse(f.payload, nullptr, false) : json();
    return true;
  }

 private:
  int fd_ = -1;
  std::unique_ptr<dudave::os::BufReader> reader_;
};

class Link : public DaemonFixture {
 protected:
  static json open(Client& c, const std::string& key, int64_t since = 0) {
    return c.call(json{{"op", "open"}, {"key", key}, {"since", since}, {"cols", 80}, {"rows", 24}}, 30s);
  }
  std::string at(const std::string& rel) const { return home.path() + "/" + rel; }
};

}  // namespace

TEST_F(Link, ManyFullPanesAreRestoredOverASlowLink) {
  // 17 panes whose rings are full: 68 MiB of replay, past the 64 MiB backlog.
  constexpr int panes = 17;
  {
    auto c = attach();
    for (int i = 0; i < panes; ++i) {
      std::string key = "p" + std::to_string(i);
      auto r = open(*c, key);
      ASSERT_EQ(r["ok"], true);
      // Recorded with nobody attached.
      c->sendData(r["channel"].get<uint32_t>(),
                  "head -c 4500000 /dev/zero | tr '\\0' x; touch " + home.path() + "/" + key + ".done\n");
      ASSERT_EQ(c->call(json{{"op", "close"}, {"channel", r["channel"]}})["ok"], true);
    }
    for (int i = 0; i < panes; ++i)
      ASSERT_TRUE(eventually([&] { return startup::exists(at("p" + std::to_string(i) + ".done")); }, 120s));
  }

  SlowLink l(daemon->sockPath());
  ASSERT_GE(l.fd(), 0);
  std::string batch = req(1, json{{"op", "hello"}, {"protocol", 1}, {"role", "client"}});
  for (int i = 0; i < panes; ++i) batch += req(10 + i, json{{"op", "open"}, {"key", "p" + std::to_string(i)}});
  l.send(batch);
  // A slow link: nothing is read for a while (long enough for a daemon
  // without back-pressure to queue every replay and pass its backlog), then
  // everything.
  std::this_thread::sleep_for(3s);
  std::map<uint32_t, int64_t> want, got;
  int replies = 0;
  Frame f;
  while (replies < panes || got != want) {
    ASSERT_TRUE(l.next(f)) << "link cut after " << replies << " replies";
    if (f.type == 'D') {
      got[static_cast<uint32_t>(uint8_t(f.payload[0])) << 24 | uint8_t(f.payload[1]) << 16 |
          uint8_t(f.payload[2]) << 8 | uint8_t(f.payload[3])] += static_cast<int64_t>(f.payload.size() - 4);
    } else if (f.msg.value("t", "") == "res" && f.msg.value("id", 0) >= 10) {
      ASSERT_EQ(f.msg["ok"], true) << f.msg.dump();
      ++replies;
      auto ch = f.msg["channel"].get<uint32_t>();
      want[ch] = f.msg["replay_to"].get<int64_t>() - f.msg["replay_from"].get<int64_t>();
      EXPECT_GT(want[ch], 4'000'000);
      got[ch];
    }
  }
  EXPECT_EQ(got, want);
  int64_t total = 0;
  for (auto& [ch, n] : want) total += n;
  EXPECT_GT(total, int64_t{64} << 20);  // more than the backlog holds at once
}

TEST_F(Link, HalfCloseStillGetsEveryReply) {
  std::string big(2'000'000, 'b');
  std::ofstream(at("big")) << big;
  startup::AttachProc a(home.path());
  std::string in = req(1, json{{"op", "hello"}, {"protocol", 1}, {"role", "client"}});
  for (int i = 0; i < 3; ++i) in += req(2 + i, json{{"op", "fs.read"}, {"path", "big"}});
  in += req(5, json{{"op", "sessions"}});
  a.write(in);
  a.closeInput();
  for (int id = 1; id <= 5; ++id) {
    auto r = a.readJSON(30s);
    ASSERT_TRUE(r.is_object()) << "reply " << id << " missing";
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["ok"], true);
    if (id >= 2 && id <= 4) {
      EXPECT_EQ(r["size"], 2'000'000);
    }
  }
  EXPECT_TRUE(a.drainToEOF());
  EXPECT_EQ(a.wait(), 0);
}

TEST_F(Link, ReplacedClientsLateRequestsAreDropped) {
  auto first = attach();
  ASSERT_EQ(open(*first, "main")["ok"], true);
  first->sendData(1, "head -c 3000000 /dev/zero | tr '\\0' y; echo\n");
  ASSERT_TRUE(first->waitDataSize(1, 3'000'000, 60s));
  first.reset();

  // The old link reads nothing, so its queue cannot drain once it is
  // replaced and its reader goes on taking what it sends.
  SlowLink old(daemon->sockPath());
  old.send(req(1, json{{"op", "hello"}, {"protocol", 1}, {"role", "client"}}) +
           req(2, json{{"op", "open"}, {"key", "main"}}));
  // Its open is answered; the replay behind the reply stays queued.
  Frame f;
  do ASSERT_TRUE(old.next(f));
  while (!(f.msg.is_object() && f.msg.value("id", 0) == 2));
  ASSERT_EQ(f.msg["ok"], true);

  auto now = attach();
  auto mine = open(*now, "main");
  ASSERT_EQ(mine["ok"], true);
  const uint32_t ch = mine["channel"].get<uint32_t>();

  // Too late: these speak for nobody. The empty frame then ends the old
  // link's reader, after it has taken everything before it.
  old.send(req(3, json{{"op", "open"}, {"key", "main"}}) + req(4, json{{"op", "kill"}, {"key", "main"}}) +
           req(5, json{{"op", "open"}, {"key", "late"}}) + req(6, json{{"op", "shutdown"}, {"force", true}}) +
           std::string(4, '\0'));
  ASSERT_TRUE(eventually(
      [&] {
        pollfd p{old.fd(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
      },
      30s));

  auto list = now->call(json{{"op", "sessions"}});
  ASSERT_EQ(list["sessions"].size(), 1u) << list.dump();
  EXPECT_EQ(list["sessions"][0]["key"], "main");
  // The pane's output still reaches the client that replaced the old one.
  now->sendData(ch, "echo mine-$((5*5))\n");
  EXPECT_TRUE(now->waitData(ch, "mine-25", 60s));
}

TEST_F(Link, InputTheShellDoesNotReadIsBoundedInBytes) {
  auto c = attach();
  ASSERT_EQ(open(*c, "q")["ok"], true);
  // Raw and silent, so that the terminal holds what it cannot deliver
  // instead of discarding it, and echoes none of the flood back: this is
  // about what the daemon keeps, not about a client reading 160 MiB of echo
  // fast enough to stay within its live queue.
  c->sendData(1, "stty raw -echo; echo ready-$((6*7)); sleep 600\n");
  ASSERT_TRUE(c->waitData(1, "ready-42", 30s));
  long before = rssMiB(startup::workerOf(daemon->pid()));
  const std::string chunk((4 << 20) - 5, 'i');
  for (int i = 0; i < 40; ++i) c->sendData(1, chunk);
  // Handled in order: once this is answered, every data frame was taken
  // (160 MiB through a sanitizer build on a busy machine takes a while; the
  // bound is for a hang).
  EXPECT_EQ(c->call(json{{"op", "sessions"}}, 180s)["ok"], true);
  // 160 MiB offered; the queue keeps at most its byte bound.
  if (startup::MemoryMeasurable) {
    EXPECT_LT(rssMiB(startup::workerOf(daemon->pid())) - before, 64);
  }
  EXPECT_EQ(c->call(json{{"op", "kill"}, {"key", "q"}})["ok"], true);
}

TEST_F(Link, EndlessCommandOutputIsEfbigAndTheLinkStays) {
  auto c = attach();
  for (auto argv : {std::vector<std::string>{"yes"}, {"head", "-c", "100000000", "/dev/zero"}}) {
    auto r = c->call(json{{"op", "exec"}, {"argv", argv}}, 60s);
    EXPECT_EQ(r["error"], "efbig") << argv[0];
  }
  if (startup::MemoryMeasurable) {
    EXPECT_LT(rssMiB(startup::workerOf(daemon->pid())), 160);
  }
  auto r = c->call(json{{"op", "exec"}, {"argv", {"echo", "after"}}}, 30s);
  EXPECT_EQ(r["stdout"], "after\n");
  EXPECT_FALSE(c->closed());
}
