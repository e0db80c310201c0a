// Host operations end to end: "exec" and the "fs.*" requests through the
// socket of the built daemon. The operations' own cases are tested on direct
// calls; here it is the road through the link that matters: the members as
// the application writes them, replies with their ids, execs beside the
// request loop, replies larger than a frame may be, and errors that leave the
// link up.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/client.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// Standard Base64, written here independently of the daemon's.
std::string b64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t permOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The id of a reply frame, 0 for anything else.
int64_t idOf(const Frame& f) { return f.msg.is_object() ? f.msg.value("id", int64_t(0)) : 0; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A bare client link that takes frames of any length. The test Client reads
// with the 4 MiB limit that the daemon's own reader keeps, but a reply of a
// whole 3 MiB read or of a command's large output is a longer frame, which
// the daemon sends all the same.
class RawLink {
 public:
  explicit RawLink(const std::string& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends the request with the next id and returns the reply that carries it
  // (null when the link ends or nothing comes within `t`).
  json call(json req, std::chrono::milliseconds t = 30s) {
    req["t"] = "req";
    req["id"] = ++id_;
    std::string f = dudave::wire::json(req);
    for (size_t off = 0; off < f.size();) {
      ssize_t n = ::send(fd_, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return json();
      off += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    for (;;) {
      std::string head, body;
      if (!readExact(head, 5, deadline)) return json();
      uint32_t len = uint32_t(uint8_t(head[0])) << 24 | uint32_t(uint8_t(head[1])) << 16 |
                     uint32_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
      if (len == 0 || !readExact(body, len - 1, deadline)) return json();
      lastFrame = len;
      if (head[4] != 'J') continue;
      auto v = dudave::json::parse(body);
      if (v && v->value("t", "") == "res" && v->value("id", int64_t(-1)) == id_) return *v;
    }
  }
  uint32_t lastFrame = 0;  // length field of the last frame read

 private:
  bool readExact(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  int64_t id_ = 0;
};

class HostOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon inherits it; created directories are 0755 under the usual mask.
    oldMask = ::umask(022);
    daemon = std::make_unique<DaemonProc>(home.path());
    ASSERT_TRUE(daemon->ready());
  }
  void TearDown() override { ::umask(oldMask); }

  std::unique_ptr<Client> attach() {
    auto c = std::make_unique<Client>(daemon->sockPath());
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->hello().value("ok", false), true);
    return c;
  }
  static json exec(Client& c, std::vector<std::string> argv, json extra = json::object()) {
    json req{{"op", "exec"}, {"argv", argv}};
    for (auto& [k, v] : extra.items()) req[k] = v;
    return c.call(req, 40s);
  }
  std::string at(const std::string& rel) const { return home.path() + "/" + rel; }

  TempDir home;
  std::unique_ptr<DaemonProc> daemon;
  mode_t oldMask = 022;
};

TEST_F(HostOps, ExecStatusesOutputAndArguments) {
  auto c = attach();
  auto r3 = exec(*c, {"sh", "-c", "exit 3"});
  EXPECT_EQ(r3, (json{{"code", 3}, {"id", r3["id"]}, {"ok", true}, {"stderr", ""}, {"stdout", ""}, {"t", "res"}}));

  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string out;
    std::string errHas;
  } cases[] = {
      {{"false"}, 1, "", ""},
      {{"sh", "-c", "kill -TERM $$"}, -1, "", ""},  // a signal is -1, not 128+n
      {{"no-such-program-xyz", "a"}, 127, "", "no-such-program-xyz"},
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err"},
      // Each element arrives as one argument, never read as shell syntax.
      {{"printf", "[%s]\n", "a b", "\"dq\"", "'sq'", "$HOME", "$(touch pwned)", "*", ""},
       0,
       "[a b]\n[\"dq\"]\n['sq']\n[$HOME]\n[$(touch pwned)]\n[*]\n[]\n",
       ""},
  };
  for (auto& k : cases) {
    auto r = exec(*c, k.argv);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["code"], k.code) << k.argv[0];
    EXPECT_EQ(r["stdout"], k.out) << k.argv[0];
    std::string err = r["stderr"];
    if (k.errHas.empty()) EXPECT_EQ(err, "") << k.argv[0];
    else EXPECT_NE(err.find(k.errHas), std::string::npos) << err;
  }
  EXPECT_FALSE(exists(at("pwned")));
}

TEST_F(HostOps, ExecWorkingDirectoryAndFailuresKeepTheLink) {
  ASSERT_EQ(::mkdir(at("src").c_str(), 0755), 0);
  auto c = attach();
  struct Case {
    json cwd;  // null: no "cwd" member
    std::string want;
  } cases[] = {
      {nullptr, home.path()}, {"", home.path()}, {"~/src", at("src")}, {"src", at("src")}, {"/tmp", "/tmp"},
  };
  for (auto& k : cases) {
    json extra = json::object();
    if (!k.cwd.is_null()) extra["cwd"] = k.cwd;
    auto r = exec(*c, {"pwd"}, extra);
    EXPECT_EQ(r["stdout"], k.want + "\n") << k.cwd.dump() << r.dump();
  }

  // Each failure is answered with its request's id, and the next request on
  // the same link is served.
  auto r = exec(*c, {"pwd"}, {{"cwd", "missing"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r.value("error", "").find(at("missing")), std::string::npos) << r.dump();
  EXPECT_EQ(c->call(json{{"op", "exec"}}, 10s)["error"], "empty argv");
  EXPECT_EQ(c->call(json{{"op", "exec"}, {"argv", json::array()}}, 10s)["error"], "empty argv");
  r = exec(*c, {"sleep", "10"}, {{"timeout_ms", 100}});
  EXPECT_EQ(r, (json{{"error", "timeout"}, {"id", r["id"]}, {"ok", false}, {"t", "res"}}));
  r = exec(*c, {"sh", "-c", "sleep 0.3; echo late"}, {{"timeout_ms", 0}});  // 0: the default limit
  EXPECT_EQ(r["stdout"], "late\n") << r.dump();
  EXPECT_FALSE(c->closed());
}

TEST_F(HostOps, ConcurrentExecsReplyAsTheyFinishWhileKeystrokesFlow) {
  auto c = attach();
  auto o = c->call(json{{"op", "open"}, {"key", "p"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(o["ok"], true) << o.dump();
  uint32_t ch = o["channel"];

  int64_t slow = c->request(json{{"op", "exec"}, {"argv", {"sh", "-c", "sleep 2; echo slow"}}});
  int64_t fast = c->request(json{{"op", "exec"}, {"argv", {"sh", "-c", "sleep 0.2; echo fast"}}});
  int64_t stat = c->request(json{{"op", "fs.stat"}, {"path", ""}});
  c->sendData(ch, "echo typed-$((6*7))\n");

  // The pane's echo and the request behind the execs come while both run.
  ASSERT_TRUE(c->waitData(ch, "typed-42"));
  EXPECT_EQ(c->reply(stat)["exists"], true);
  for (auto& f : c->frames()) EXPECT_NE(idOf(f), slow) << "slow exec replied too early";

  auto rf = c->reply(fast);
  auto rs = c->reply(slow, 20s);
  EXPECT_EQ(rf["stdout"], "fast\n");
  EXPECT_EQ(rs["stdout"], "slow\n");
  // The fast one, started second, replied first.
  size_t iFast = 0, iSlow = 0;
  auto frames = c->frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (idOf(frames[i]) == fast) iFast = i;
    if (idOf(frames[i]) == slow) iSlow = i;
  }
  EXPECT_LT(iFast, iSlow);
}

TEST_F(HostOps, RepliesLongerThanAFrameArriveWhole) {
  // A 4 MiB file of bytes that differ from place to place.
  std::string big(4 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  for (auto& b : big) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  writeFile(at("big.bin"), big);

  RawLink l(daemon->sockPath());
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l.call(json{{"op", "hello"}, {"protocol", 1}, {"role", "client"}})["ok"], true);

  // Several MiB of output in one reply.
  auto r = l.call(json{{"op", "exec"}, {"argv", {"seq", "1", "700000"}}}, 60s);
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 200);
  std::string want;
  for (int i = 1; i <= 700000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(r["stdout"].get<std::string>().size(), want.size());
  EXPECT_TRUE(r["stdout"] == want);
  EXPECT_GT(l.lastFrame, 4u * 1024 * 1024);

  EXPECT_EQ(l.call(json{{"op", "fs.read"}, {"path", "big.bin"}})["error"], "efbig");
  // A whole 3 MiB read: Base64 of 4 MiB plus the other members.
  r = l.call(json{{"op", "fs.read"}, {"path", "~/big.bin"}, {"max_bytes", int64_t(1) << 40}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["size"], 4 * 1024 * 1024);
  EXPECT_TRUE(r["data"] == b64(big.substr(0, 3 * 1024 * 1024)));
  EXPECT_GT(l.lastFrame, 4u * 1024 * 1024);

  struct Case {
    json maxBytes;
    std::string data;
  } cases[] = {{10, b64(big.substr(0, 10))}, {-5, ""}, {0, ""}};
  for (auto& k : cases) {
    r = l.call(json{{"op", "fs.read"}, {"path", at("big.bin")}, {"max_bytes", k.maxBytes}});
    EXPECT_EQ(r, (json{{"data", k.data}, {"id", r["id"]}, {"ok", true}, {"size", 4194304}, {"t", "res"}}));
  }
  writeFile(at("empty"), "");
  r = l.call(json{{"op", "fs.read"}, {"path", "empty"}});
  EXPECT_EQ(r["data"], "");
  EXPECT_EQ(r["size"], 0);
}

TEST_F(HostOps, ListAndStat) {
  ASSERT_EQ(::mkdir(at("many").c_str(), 0755), 0);
  for (int i = 2499; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    writeFile(at("many/") + name, "");
  }
  writeFile(at("file.txt"), "12345");
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("sub", at("to-sub").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  auto c = attach();

  auto r = c->call(json{{"op", "fs.list"}, {"path", "many"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["entries"].size(), 2000u);
  EXPECT_EQ(r["entries"][0], (json{{"name", "f0000"}, {"dir", false}, {"size", 0}, {"link", false}}));
  EXPECT_EQ(r["entries"][1999]["name"], "f1999");
  EXPECT_EQ(r["truncated"], true);
  r = c->call(json{{"op", "fs.list"}, {"path", "~/many"}, {"max", 3000}});
  EXPECT_EQ(r["entries"].size(), 2500u);
  EXPECT_EQ(r["entries"][2499]["name"], "f2499");
  EXPECT_EQ(r["truncated"], false);

  // "" is the home directory.
  r = c->call(json{{"op", "fs.list"}, {"path", ""}});
  json want = json::array({
      {{"name", ".kelmo"}, {"dir", true}, {"size", 0}, {"link", false}},
      {{"name", "dangling"}, {"dir", false}, {"size", 0}, {"link", true}},
      {{"name", "file.txt"}, {"dir", false}, {"size", 5}, {"link", false}},
      {{"name", "many"}, {"dir", true}, {"size", 0}, {"link", false}},
      {{"name", "sub"}, {"dir", true}, {"size", 0}, {"link", false}},
      {{"name", "to-sub"}, {"dir", true}, {"size", 0}, {"link", true}},
  });
  EXPECT_EQ(r["entries"], want) << r.dump();

  // Failures answer, and each next request on the link is served.
  struct Case {
    json req;
    json want;  // the reply without t and id
  } cases[] = {
      {{{"op", "fs.list"}, {"path", "file.txt"}}, {{"error", "enotdir"}, {"ok", false}}},
      {{{"op", "fs.list"}, {"path", "missing"}}, {{"error", "enoent"}, {"ok", false}}},
      {{{"op", "fs.read"}, {"path", "sub"}}, {{"error", "eisdir"}, {"ok", false}}},
      {{{"op", "fs.read"}, {"path", "missing"}}, {{"error", "enoent"}, {"ok", false}}},
      {{{"op", "fs.stat"}, {"path", "file.txt/below"}}, {{"dir", false}, {"exists", false}, {"ok", true}, {"size", 0}}},
      {{{"op", "fs.stat"}, {"path", "missing"}}, {{"dir", false}, {"exists", false}, {"ok", true}, {"size", 0}}},
      {{{"op", "fs.stat"}, {"path", "to-sub"}}, {{"dir", true}, {"exists", true}, {"ok", true}, {"size", 0}}},
      {{{"op", "fs.stat"}, {"path", at("file.txt")}}, {{"dir", false}, {"exists", true}, {"ok", true}, {"size", 5}}},
  };
  for (auto& k : cases) {
    auto got = c->call(k.req);
    got.erase("t");
    got.erase("id");
    EXPECT_EQ(got, k.want) << k.req.dump();
  }
  EXPECT_FALSE(c->closed());
}

TEST_F(HostOps, WriteModesParentsAndBadData) {
  auto c = attach();
  auto write = [&](const std::string& path, const std::string& data, json mode = nullptr) {
    json req{{"op", "fs.write"}, {"path", path}, {"data", data}};
    if (!mode.is_null()) req["mode"] = mode;
    auto r = c->call(req);
    r.erase("id");
    return r;
  };

  EXPECT_EQ(write("made/deeper/x.txt", "!!"), (json{{"error", "bad data"}, {"ok", false}, {"t", "res"}}));
  EXPECT_FALSE(exists(at("made")));

  // Missing parent and grandparent are made 0755, a new file is 0644.
  EXPECT_EQ(write("made/deeper/x.txt", b64("hello\n")), (json{{"ok", true}, {"t", "res"}}));
  EXPECT_EQ(readFile(at("made/deeper/x.txt")), "hello\n");
  EXPECT_EQ(permOf(at("made")), 0755u);
  EXPECT_EQ(permOf(at("made/deeper")), 0755u);
  EXPECT_EQ(permOf(at("made/deeper/x.txt")), 0644u);

  // A rewrite keeps the old mode; "mode" sets its own.
  writeFile(at("secret"), "old", 0600);
  EXPECT_EQ(write("~/secret", b64("new"))["ok"], true);
  EXPECT_EQ(readFile(at("secret")), "new");
  EXPECT_EQ(permOf(at("secret")), 0600u);
  EXPECT_EQ(write(at("tool.sh"), b64("#!/bin/sh\necho run\n"), 493)["ok"], true);
  EXPECT_EQ(permOf(at("tool.sh")), 0755u);
  EXPECT_EQ(exec(*c, {"./tool.sh"})["stdout"], "run\n");

  // Read back through the link.
  auto r = c->call(json{{"op", "fs.read"}, {"path", "made/deeper/x.txt"}});
  EXPECT_EQ(r["data"], b64("hello\n"));
  EXPECT_EQ(r["size"], 6);

  // A parent that is a file: the word, and no temporary left anywhere.
  EXPECT_EQ(write("made/deeper/x.txt/y", b64("z"))["error"], "enotdir");
  auto list = c->call(json{{"op", "fs.list"}, {"path", "made/deeper"}})["entries"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_FALSE(c->closed());
}

}  // namespace
