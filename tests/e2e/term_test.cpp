// A person's commands end to end: the read-only status role, `dudave ls`, and
// `dudave term` driven through a real pseudo-terminal the test holds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "e2e/startup.h"
#include "os/pty.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/testutil.h"

using namespace testutil;

namespace {

// `dudave term ARGS` on a pseudo-terminal of our own; everything it writes
// to the terminal is collected.
class TermProc {
 public:
  // `dir` is where it starts (empty: ours); `sub` the subcommand.
  TermProc(const std::string& home, std::vector<std::string> args, const std::string& dir = "",
           const std::string& sub = "term") {
    dudave::os::PtyOptions o;
    o.path = dudaveBin();
    o.dir = dir;
    o.argv = {o.path, sub};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = testEnv(home, {"TERM=xterm"});
    auto c = dudave::os::startOnPty(o);
    if (!c) return;
    master_ = std::move(c->master);
    pid_ = c->pid;
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        struct pollfd p {
          master_.get(), POLLIN, 0
        };
        if (::poll(&p, 1, 100) == 0) {
          if (stop_) break;
          continue;
        }
        ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n < 0 && errno == EAGAIN) continue;  // while paste() has it non-blocking
        if (n <= 0) break;                       // EIO once the command has left its terminal
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
        grew_.notify_all();
      }
    });
  }
  ~TermProc() {
    if (pid_ > 0 && status_ == Running) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Writes all of `s` to the terminal; false when the command stopped taking
  // it for `t` (a terminal holds only a few KiB that nobody reads).
  bool paste(const std::string& s, std::chrono::milliseconds t = 30s) {
    const int fd = master_.get();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    size_t off = 0;
    while (off < s.size() && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p {
        fd, POLLOUT, 0
      };
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::write(fd, s.data() + off, std::min<size_t>(4096, s.size() - off));
      if (n > 0) off += static_cast<size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags);
    return off == s.size();
  }
  // Closes the terminal, as a window that is closed does.
  void hangUp() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    master_ = {};
  }
  void type(const std::string& s) { ASSERT_EQ(::write(master_.get(), s.data(), s.size()), (ssize_t)s.size()); }
  // Woken by each read of the terminal, it looks only at what came since
  // its last look: a flood of tens of MiB, looked through whole on every
  // read, would slow the reader and with it the flood it waits for. `t`
  // runs from the last output: a flood that keeps coming is not hung.
  bool waitOutput(const std::string& needle, std::chrono::milliseconds t = 20s) {
    auto end = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    std::unique_lock lk(mu_);
    size_t from = 0;
    for (;;) {
      if (out_.find(needle, from) != std::string::npos) return true;
      if (out_.size() >= needle.size()) from = out_.size() - needle.size() + 1;
      const size_t had = out_.size();
      grew_.wait_until(lk, end, [&]() REQUIRES(mu_) { return out_.size() != had; });
      if (out_.size() == had) return false;
      end = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    }
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // The exit status, or -1 if it did not end in time.
  int wait(std::chrono::milliseconds t = 20s) {
    auto end = std::chrono::steady_clock::now() + testutil::hungAfter(t);
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      // Polled: waitpid has no time bound of its own.
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void resize(int rows, int cols) {
    struct winsize ws {};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_.get(), TIOCSWINSZ, &ws);
  }
  struct termios mode() {
    struct termios t {};
    ::tcgetattr(master_.get(), &t);
    return t;
  }

 private:
  static constexpr int Running = -2;
  dudave::UniqueFd master_;
  int pid_ = -1;
  int status_ = Running;
  std::atomic<bool> stop_ = false;
  dudave::Mutex mu_;
  dudave::CondVar grew_;
  std::string out_ GUARDED_BY(mu_);
  std::thread reader_;
};

// A new terminal's mode: what every way out of `term` must leave behind.
bool cooked(const struct termios& t) {
  int m, s;
  struct termios fresh {};
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
  ::tcgetattr(s, &fresh);
  ::close(m);
  ::close(s);
  return t.c_iflag == fresh.c_iflag && t.c_oflag == fresh.c_oflag && t.c_lflag == fresh.c_lflag &&
         t.c_cflag == fresh.c_cflag;
}

class PersonTest : public DaemonFixture {
 protected:
  json open(Client& c, const std::string& key) {
    return c.call(json{{"op", "open"}, {"key", key}, {"since", 0}, {"cols", 80}, {"rows", 24}});
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), dudaveBin());
    return runProgram(args, testEnv(home.path()));
  }
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t p = 0, q; (q = s.find('\n', p)) != std::string::npos; p = q + 1) out.push_back(s.substr(p, q - p));
  return out;
}

TEST_F(PersonTest, StatusRoleReadsAndNeverTouches) {
  Client s(daemon->sockPath());
  auto h = s.hello("status");
  ASSERT_EQ(h.value("ok", false), true) << h.dump();
  EXPECT_EQ(h["version"], "0.1.0");
  EXPECT_EQ(h["pid"], daemon->pid());
  EXPECT_EQ(h["client"], false);
  EXPECT_EQ(s.call(json{{"op", "sessions"}})["sessions"], json::array());

  auto app = attach();
  auto o = open(*app, "main");
  ASSERT_EQ(o.value("ok", false), true) << o.dump();
  const uint32_t ch = o["channel"];

  Client s2(daemon->sockPath());
  EXPECT_EQ(s2.hello("status")["client"], true);
  auto list = s2.call(json{{"op", "sessions"}});
  ASSERT_EQ(list["sessions"].size(), 1u);
  EXPECT_EQ(list["sessions"][0]["key"], "main");

  // Nothing that opens, writes, kills, runs or reads is served here.
  for (std::string op : {"open", "close", "resize", "kill", "exec", "shutdown", "fs.list", "fs.stat", "fs.read",
                         "fs.write", "hooks.subscribe", "upgrade", "mcp.reply", "nope"}) {
    auto r = s2.call(json{{"op", op},
                          {"key", "main"},
                          {"channel", ch},
                          {"argv", {"true"}},
                          {"path", "x"},
                          {"force", true},
                          {"data", ""}});
    EXPECT_EQ(r, (json{{"error", "unsupported"}, {"id", r["id"]}, {"ok", false}, {"t", "res"}})) << op;
  }
  s2.sendData(ch, "echo not-from-status\r");

  // The application's link is untouched: no "replaced", its pane streams on.
  app->sendData(ch, "echo still$((40+2))\r");
  EXPECT_TRUE(app->waitData(ch, "still42"));
  EXPECT_TRUE(app->event("replaced", 500ms).is_null());
  EXPECT_EQ(app->data(ch).find("not-from-status"), std::string::npos);
  EXPECT_EQ(s2.call(json{{"op", "sessions"}})["sessions"][0]["alive"], true);
}

// A session key from the application, a directory or a program name from
// whatever runs in the pane: `ls` shows their control bytes, never sends them.
TEST_F(PersonTest, LsShowsNoControlBytes) {
  auto app = attach();
  ASSERT_EQ(open(*app, "k\x1b[2J").value("ok", false), true);
  app->sendData(1, "mkdir \"$(printf 'd\\033]0;t\\007')\" && cd d* && echo in-$((6*7))\r");
  ASSERT_TRUE(app->waitData(1, "in-42", 20s));
  std::string out;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        out = run({"ls"}).out;
        return out.find("d\\x1b]0;t\\x07") != std::string::npos;
      },
      30s))
      << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("k\\x1b[2J "), std::string::npos) << out;
}

TEST_F(PersonTest, LsTableAndJson) {
  auto app = attach();
  for (std::string key : {"web", "build", "gone"}) ASSERT_EQ(open(*app, key).value("ok", false), true);
  app->sendData(3, "exit 3\r");
  ASSERT_FALSE(app->event("exit", 20s).is_null());

  auto r = run({"ls"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rows = lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[0].rfind("KEY", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("build ", 0), 0u) << r.out;
  EXPECT_EQ(rows[2].rfind("gone ", 0), 0u) << r.out;
  EXPECT_EQ(rows[3].rfind("web ", 0), 0u) << r.out;
  EXPECT_NE(rows[1].find("running"), std::string::npos);
  EXPECT_NE(rows[1].find(" ~ "), std::string::npos) << "home shown as ~: " << rows[1];
  EXPECT_NE(rows[2].find("exited 3"), std::string::npos);

  auto j = run({"ls", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  std::vector<std::string> keys;
  for (auto& line : lines(j.out)) {
    auto v = json::parse(line);
    keys.push_back(v["key"]);
    if (v["key"] == "gone") {
      EXPECT_EQ(v["exit_code"], 3);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "gone", "web"}));
  // Listing while attached disturbed nothing.
  EXPECT_TRUE(app->event("replaced", 300ms).is_null());
  EXPECT_FALSE(app->closed());
}

TEST(PersonCommands, WithoutDaemonOrTerminal) {
  TempDir home;
  auto r = runProgram({dudaveBin(), "ls"}, testEnv(home.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: no daemon running\n");
  // ls never starts one.
  EXPECT_EQ(runProgram({dudaveBin(), "ls"}, testEnv(home.path())).status, 1);

  auto t = runProgram({dudaveBin(), "term"}, testEnv(home.path()), "");
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "dudave: term: standard input is not a terminal\n");
}

TEST_F(PersonTest, TermTypeResizeDetachReattachExit) {
  {
    TermProc t(home.path(), {});
    ASSERT_TRUE(t.ok());
    t.type("echo hi$((1+2))\r");
    ASSERT_TRUE(t.waitOutput("hi3")) << t.output();
    t.resize(50, 100);
    t.type("stty size\r");
    ASSERT_TRUE(t.waitOutput("50 100")) << t.output();
    t.type("\x1c");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_TRUE(t.waitOutput("[detached from main]")) << t.output();
    EXPECT_TRUE(cooked(t.mode()));
  }
  {
    // The shell kept running; its earlier output comes back.
    TermProc t(home.path(), {"-e", "^]", "main"});
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.waitOutput("hi3")) << t.output();
    t.type("exit 7\r");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_TRUE(t.waitOutput("[main exited with code 7]")) << t.output();
    EXPECT_TRUE(cooked(t.mode()));
  }
}

// Two people's terminals and the application on one session: each sees what
// the others type, nobody replaces anybody, `ls` says who views it, and the
// terminal's size is the application's while it shows the pane, else the
// size the last viewer asked for.
TEST_F(PersonTest, TermsAndTheApplicationShareASession) {
  auto app = attach();
  auto o = open(*app, "s");
  ASSERT_EQ(o.value("ok", false), true);
  const uint32_t ch = o["channel"];
  TermProc t1(home.path(), {"s"});
  TermProc t2(home.path(), {"--force", "s"});
  ASSERT_TRUE(t1.ok() && t2.ok());
  t1.type("echo one$((1+1))\r");
  ASSERT_TRUE(t2.waitOutput("one2")) << t2.output();
  t2.type("echo two$((1+2))\r");
  ASSERT_TRUE(t1.waitOutput("two3")) << t1.output();
  app->sendData(ch, "echo three$((2+2))\r");
  ASSERT_TRUE(t1.waitOutput("three4")) << t1.output();
  ASSERT_TRUE(t2.waitOutput("three4")) << t2.output();
  EXPECT_TRUE(app->waitData(ch, "two3")) << app->data(ch);

  auto listed = run({"ls"});
  EXPECT_NE(listed.out.find("VIEWED"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" app+2terms\n"), std::string::npos) << listed.out;
  auto j = json::parse(run({"ls", "--json"}).out);
  EXPECT_EQ(j["app"], true);
  EXPECT_EQ(j["viewers"], 2);

  // Each resize is followed on its link by a line that shows it was taken.
  t1.resize(40, 90);
  t1.type("stty size; echo r$((0+1))\r");
  ASSERT_TRUE(t1.waitOutput("24 80\r\nr1")) << "the application's size rules: " << t1.output();
  t2.resize(45, 95);
  t2.type("stty size; echo r$((0+2))\r");
  ASSERT_TRUE(t2.waitOutput("24 80\r\nr2")) << t2.output();
  ASSERT_EQ(app->call(json{{"op", "close"}, {"channel", ch}}).value("ok", false), true);
  t1.type("stty size; echo r$((0+3))\r");
  EXPECT_TRUE(t1.waitOutput("45 95\r\nr3")) << "the last viewer's size: " << t1.output();
  t1.resize(30, 70);
  t1.type("stty size; echo r$((0+4))\r");
  EXPECT_TRUE(t1.waitOutput("30 70\r\nr4")) << t1.output();

  EXPECT_TRUE(app->event("replaced", 300ms).is_null());
  EXPECT_FALSE(app->closed());
  // One leaving takes nobody else along; the application ending a session
  // tells its viewers who did.
  t2.type("\x1c");
  EXPECT_EQ(t2.wait(), 0);
  t1.type("echo still$((5+5))\r");
  ASSERT_TRUE(t1.waitOutput("still10")) << t1.output();
  ASSERT_EQ(app->call(json{{"op", "kill"}, {"key", "s"}}).value("ok", false), true);
  EXPECT_EQ(t1.wait(), 0);
  EXPECT_TRUE(t1.waitOutput("[s was ended by the application]")) << t1.output();
  EXPECT_TRUE(cooked(t1.mode()));
}

// The viewer role on the wire: it asks only what a person's terminal needs,
// and a session it kills under the application's eyes is reported to the
// application as that shell's exit.
TEST_F(PersonTest, TheViewerRoleOnTheWire) {
  auto app = attach();
  ASSERT_EQ(open(*app, "k").value("ok", false), true);
  Client v(daemon->sockPath());
  ASSERT_TRUE(v.ok());
  auto h = v.hello("viewer");
  ASSERT_EQ(h.value("ok", false), true) << h.dump();
  EXPECT_EQ(h.value("client", false), true);
  for (std::string op : {"exec", "shutdown", "hooks.subscribe", "upgrade", "fs.read"}) {
    auto r = v.call(json{{"op", op}});
    EXPECT_EQ(r.value("error", ""), "unsupported") << op;
  }
  EXPECT_EQ(v.call(json{{"op", "sessions"}}).value("ok", false), true);
  ASSERT_EQ(v.call(json{{"op", "kill"}, {"key", "k"}}).value("ok", false), true);
  auto e = app->event("exit", 20s);
  ASSERT_FALSE(e.is_null()) << "the application was not told";
  EXPECT_EQ(e.value("key", ""), "k") << e.dump();
  EXPECT_TRUE(app->event("replaced", 300ms).is_null());
}

// A viewer that is stopped holds its link but never its pane: the
// application, or another viewer, reads a flood to its end meanwhile, and the
// stopped one, once it goes on, is skipped ahead to what the pane shows now.
TEST_F(PersonTest, AStoppedTermSlowsNobody) {
  for (bool withApp : {true, false}) {
    SCOPED_TRACE(withApp ? "with the application" : "viewers only");
    const std::string key = withApp ? "fa" : "fv";
    std::unique_ptr<Client> app;
    uint32_t ch = 0;
    if (withApp) {
      app = attach();
      auto o = open(*app, key);
      ASSERT_EQ(o.value("ok", false), true);
      ch = o["channel"];
    }
    TermProc stopped(home.path(), {key});
    TermProc other(home.path(), {key});
    ASSERT_TRUE(stopped.ok() && other.ok());
    other.type("echo in$((6*7))\r");
    ASSERT_TRUE(stopped.waitOutput("in42")) << stopped.output();
    ::kill(stopped.pid(), SIGSTOP);
    // More than a link's live queue (16 MiB) takes, and several rings.
    other.type("yes | head -c 24000000; echo flood-$((1+1))\r");
    if (withApp) {
      // The application's own link is cut where it falls a whole live queue
      // behind (a test client on a loaded machine can), and it comes back
      // for the rest from the ring, as the application does: what counts
      // here is that it never waits for a stopped viewer.
      bool seen = app->waitData(ch, "flood-2", 120s);
      for (int again = 0; !seen && app->closed() && again < 3; ++again) {
        app = attach();
        auto o = open(*app, key);
        ASSERT_EQ(o.value("ok", false), true) << o.dump();
        ch = o["channel"];
        seen = app->waitData(ch, "flood-2", 120s);
      }
      EXPECT_TRUE(seen) << "the application waited for a stopped viewer";
    }
    EXPECT_TRUE(other.waitOutput("flood-2", 120s)) << "a viewer waited for a stopped one";
    ::kill(stopped.pid(), SIGCONT);
    // Reopened from the ring once it takes output again, though the pane
    // has gone quiet.
    EXPECT_TRUE(stopped.waitOutput("flood-2", 60s)) << stopped.output().substr(0, 200);
    other.type("echo after$((2+3))\r");
    EXPECT_TRUE(stopped.waitOutput("after5", 60s)) << stopped.output().substr(0, 200);
    EXPECT_EQ(stopped.output().find("lost the connection"), std::string::npos);
    stopped.type("\x1c");
    EXPECT_EQ(stopped.wait(), 0);
  }
}

TEST_F(PersonTest, TermRestoresTheTerminalWhenTheDaemonDies) {
  TermProc t(home.path(), {});
  ASSERT_TRUE(t.ok());
  t.type("echo up$((3+4))\r");
  ASSERT_TRUE(t.waitOutput("up7")) << t.output();
  ::kill(daemon->pid(), SIGKILL);
  EXPECT_EQ(t.wait(), 1);
  EXPECT_TRUE(t.waitOutput("lost the connection")) << t.output();
  EXPECT_TRUE(cooked(t.mode()));
}

TEST_F(PersonTest, TermEndsEveryWayWhileTheDaemonTakesNothing) {
  // More than the socket between us and a stopped daemon holds.
  const std::string pasted(512 * 1024, 'x');
  struct Way {
    const char* name;
    int signal;  // sent to term; 0: typed or hung up instead
    int status;  // -1: any, as long as it ends
  };
  const Way ways[] = {{"detach key", 0, 0},
                      {"SIGTERM", SIGTERM, 128 + SIGTERM},
                      {"SIGHUP", SIGHUP, 128 + SIGHUP},
                      {"SIGINT", SIGINT, 128 + SIGINT},
                      {"terminal closed", 0, -1}};
  for (size_t i = 0; i < std::size(ways); ++i) {
    const Way& w = ways[i];
    SCOPED_TRACE(w.name);
    const std::string key = "way" + std::to_string(i);
    // The daemon may not have seen the last case's term leave yet.
    TermProc t(home.path(), {"--force", key});
    ASSERT_TRUE(t.ok());
    t.type("echo in$((6*7))\r");
    ASSERT_TRUE(t.waitOutput("in42")) << t.output();

    startup::Stopped stopped(startup::workerOf(daemon->pid()));
    ASSERT_TRUE(t.paste(pasted)) << "term stopped reading its terminal";
    if (w.signal != 0) {
      ::kill(t.pid(), w.signal);
    } else if (w.status == 0) {
      t.type("\x1c");
    } else {
      t.hangUp();
    }
    const int status = t.wait();
    if (w.status >= 0) {
      EXPECT_EQ(status, w.status) << t.output();
      EXPECT_TRUE(cooked(t.mode()));
    } else {
      EXPECT_NE(status, -1) << "term still runs after its terminal closed";
    }
    if (w.status == 0) {
      EXPECT_TRUE(t.waitOutput("[detached from " + key + "]")) << t.output();
    }
  }
}

TEST_F(PersonTest, LsAndTermGiveUpOnADaemonThatDoesNotAnswer) {
  startup::Stopped stopped(startup::workerOf(daemon->pid()));
  const std::string said = "dudave: the daemon does not answer (pid " + std::to_string(daemon->pid()) + ")";
  for (auto args : {std::vector<std::string>{"ls"}, std::vector<std::string>{"ls", "--json"}}) {
    startup::CommandProc ls(home.path(), args);
    EXPECT_EQ(ls.wait(30s), 1);
    EXPECT_EQ(ls.stderrText(), said + "\n");
  }
  TermProc t(home.path(), {});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.wait(30s), 1);
  EXPECT_TRUE(t.waitOutput(said)) << t.output();
  EXPECT_TRUE(cooked(t.mode()));
}

// A tmux server of the test's own: the person's terminal that `term` runs in,
// which reports the state a program left it in (modes, scroll region) and
// what it shows.
class Tmux {
 public:
  explicit Tmux(const std::string& home) : home_(home), sock_(home + "/tmux.sock") {}
  ~Tmux() { run({"kill-server"}); }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock_, "-f", "/dev/null"});
    return runProgram(args, testEnv(home_, {"TERM=xterm"}));
  }
  // A detached session `name` of cols x rows with a shell in its one pane.
  bool start(const std::string& name, int cols, int rows) {
    return run({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), "/bin/sh"})
               .status == 0;
  }
  void type(const std::string& target, const std::string& text) {
    run({"send-keys", "-t", target, "-l", text});
    run({"send-keys", "-t", target, "Enter"});
  }
  void key(const std::string& target, const std::string& hex) { run({"send-keys", "-t", target, "-H", hex}); }
  std::string show(const std::string& target, const std::string& format) {
    auto out = run({"display-message", "-p", "-t", target, format}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string screen(const std::string& target) { return run({"capture-pane", "-p", "-t", target}).out; }
  // The rows of the pane's own terminal, as a program in it reads them:
  // tmux applies a window's new size to its panes' terminals a moment after
  // resize-window has returned (and its pane_height says so).
  int ttyRows(const std::string& target) {
    dudave::UniqueFd fd(::open(show(target, "#{pane_tty}").c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    struct winsize ws {};
    if (!fd || ::ioctl(fd.get(), TIOCGWINSZ, &ws) != 0) return -1;
    return ws.ws_row;
  }
  bool waitScreen(const std::string& target, const std::string& needle, std::chrono::milliseconds t = 20s) {
    return eventually([&] { return screen(target).find(needle) != std::string::npos; }, t);
  }
  bool waitShow(const std::string& target, const std::string& format, const std::string& want,
                std::chrono::milliseconds t = 20s) {
    return eventually([&] { return show(target, format) == want; }, t);
  }

 private:
  std::string home_;
  std::string sock_;
};

// The modes a program may leave on in the person's terminal.
const std::string Modes = "#{alternate_on}#{cursor_flag}#{keypad_flag}#{keypad_cursor_flag}#{mouse_any_flag}";

TEST_F(PersonTest, TermGivesTheTerminalsModesBackOnEveryWayOut) {
  struct Way {
    const char* name;
    std::string program;  // typed in the session
    std::string leave;    // keys (hex) that leave, or a line typed in the session
    std::string said;
  };
  const Way ways[] = {
      {"vim, detached", "vim -u NONE -N", "1c", "[detached from w0]"},
      {"top, detached", "top", "1c", "[detached from w1]"},
      {"modes set, then the shell exits", "printf '\\033[?1049h\\033[?25l\\033[?1h\\033=\\033[?1000h\\033[?2004h'",
       "exit", "[w2 exited with code 0]"},
  };
  Tmux tm(home.path());
  ASSERT_TRUE(tm.start("p", 80, 24));
  const std::string own = tm.show("p", Modes);
  for (size_t i = 0; i < std::size(ways); ++i) {
    const Way& w = ways[i];
    SCOPED_TRACE(w.name);
    const std::string key = "w" + std::to_string(i);
    tm.type("p", dudaveBin() + " term " + key);
    tm.type("p", "echo in$((6*7))");
    ASSERT_TRUE(tm.waitScreen("p", "in42")) << tm.screen("p");
    tm.type("p", w.program);
    ASSERT_TRUE(eventually([&] { return tm.show("p", Modes) != own; }, 20s)) << "the program set no mode";
    if (w.leave.size() == 2) tm.key("p", w.leave);
    else tm.type("p", w.leave);
    ASSERT_TRUE(tm.waitScreen("p", w.said)) << tm.screen("p");
    EXPECT_TRUE(tm.waitShow("p", Modes, own)) << tm.show("p", Modes) << " after, " << own << " before";
    tm.type("p", "clear");
  }
}

TEST_F(PersonTest, TermReattachResetsTheTerminalAndTheProgramRedraws) {
  Tmux tm(home.path());
  ASSERT_TRUE(tm.start("p", 80, 24));
  const std::string term = dudaveBin() + " term r";
  tm.type("p", term);
  // A program that answers every size change, as a full-screen one redraws.
  tm.type("p",
          "perl -e '$|=1; $SIG{WINCH}=sub{print \"redrawn-\", ++$n, \"\\n\"}; print \"re\", \"ady\\n\"; "
          "select(undef,undef,undef,undef) while 1'");
  ASSERT_TRUE(tm.waitScreen("p", "ready")) << tm.screen("p");
  tm.key("p", "1c");
  ASSERT_TRUE(tm.waitScreen("p", "[detached from r]")) << tm.screen("p");
  int seen = 0;
  while (tm.screen("p").find("redrawn-" + std::to_string(seen + 1)) != std::string::npos) ++seen;

  // Whatever the person's terminal was left in, the replay draws on a clean
  // one, and at the same size the program still redraws.
  const std::string region = "#{scroll_region_upper},#{scroll_region_lower},#{origin_flag}";
  const std::string fresh = tm.show("p", region);
  tm.type("p", "printf '\\033[3;8r\\033[?6h'; " + term);
  ASSERT_TRUE(tm.waitScreen("p", "redrawn-" + std::to_string(seen + 1))) << tm.screen("p");
  EXPECT_EQ(tm.show("p", region), fresh);
  auto shown = tm.screen("p");
  EXPECT_EQ(shown.find("[detached from r]"), std::string::npos) << "not cleared:\n" << shown;
  EXPECT_NE(shown.find("ready"), std::string::npos) << shown;
}

// More output missed than the ring holds: the sequences that entered the
// alternate screen and hid the cursor are gone from the replay, and term sets
// them again from what the daemon tracked.
TEST_F(PersonTest, TermSetsTheModesAWrappedReplayLost) {
  Tmux tm(home.path());
  ASSERT_TRUE(tm.start("p", 80, 24));
  const std::string own = tm.show("p", "#{alternate_on}#{cursor_flag}");
  ASSERT_EQ(own, "01");
  tm.type("p", dudaveBin() + " term f");
  tm.type("p", "echo in$((6*7))");
  ASSERT_TRUE(tm.waitScreen("p", "in42")) << tm.screen("p");
  tm.type("p",
          "while [ ! -e \"$HOME/go\" ]; do sleep 0.1; done; printf '\\033[?1049h\\033[?25l'; "
          "head -c 5000000 /dev/zero | tr '\\0' x; touch \"$HOME/flooded\"; cat");
  ASSERT_TRUE(tm.waitScreen("p", "$HOME/flooded")) << tm.screen("p");
  tm.key("p", "1c");
  ASSERT_TRUE(tm.waitScreen("p", "[detached from f]")) << tm.screen("p");
  ASSERT_EQ(tm.show("p", "#{alternate_on}#{cursor_flag}"), own);
  { std::ofstream(home.path() + "/go").put('\n'); }
  ASSERT_TRUE(eventually([&] { return ::access((home.path() + "/flooded").c_str(), F_OK) == 0; }, 60s));

  tm.type("p", dudaveBin() + " term f");
  EXPECT_TRUE(tm.waitShow("p", "#{alternate_on}#{cursor_flag}", "10")) << tm.screen("p");
}

// A flood faster than the person's terminal: the program waits for term as
// it would for a slow ssh link, instead of term being cut off once it is a
// queue's worth behind, and Ctrl-C reaches it.
TEST_F(PersonTest, TermKeepsUpWithAFloodAndCtrlCStopsIt) {
  Tmux tm(home.path());
  ASSERT_TRUE(tm.start("p", 80, 24));
  tm.type("p", dudaveBin() + " term y");
  tm.type("p", "echo in$((6*7))");
  ASSERT_TRUE(tm.waitScreen("p", "in42")) << tm.screen("p");
  // Twice what the daemon queues for a link before it cuts it.
  tm.type("p", "yes | head -c 40000000; echo flood-$((1+1))");
  EXPECT_TRUE(tm.waitScreen("p", "flood-2", 180s)) << tm.screen("p");
  tm.type("p", "yes");
  ASSERT_TRUE(tm.waitScreen("p", "y\ny\ny\n")) << tm.screen("p");
  tm.key("p", "03");
  tm.type("p", "echo back$((3+3))");
  EXPECT_TRUE(tm.waitScreen("p", "back6", 60s)) << tm.screen("p");
  EXPECT_EQ(tm.screen("p").find("lost the connection"), std::string::npos) << tm.screen("p");
}

// Reattached from a bigger window and from a smaller one, a full-screen
// program looks as the same program looks under tmux itself when its window
// goes through the same sizes.
TEST_F(PersonTest, TermReattachAtAnotherSizeShowsWhatTmuxShows) {
  {
    std::ofstream f(home.path() + "/f.txt");
    for (int i = 1; i <= 100; ++i) f << "line " << i << "\n";
  }
  Tmux tm(home.path());
  ASSERT_TRUE(tm.start("p", 80, 30));
  tm.run({"set-option", "-g", "status", "off"});
  tm.run({"new-window", "-d", "-n", "ref", "/bin/sh"});
  tm.run({"resize-window", "-t", "p:ref", "-x", "80", "-y", "30"});
  tm.type("p", dudaveBin() + " term v");
  tm.type("p", "echo in$((6*7))");
  ASSERT_TRUE(tm.waitScreen("p", "in42")) << tm.screen("p");
  for (std::string w : {"p", "p:ref"}) {
    tm.type(w, "vim -u NONE -N -n -i NONE \"$HOME/f.txt\"");
    ASSERT_TRUE(tm.waitScreen(w, "line 29")) << tm.screen(w);
    tm.type(w, "50Gzt");
    ASSERT_TRUE(tm.waitScreen(w, "line 78")) << tm.screen(w);
  }

  // All but the last row, where vim's messages differ with its history.
  auto body = [](const std::string& screen) { return screen.substr(0, screen.rfind('\n', screen.size() - 2)); };
  for (int rows : {40, 20}) {
    SCOPED_TRACE(rows);
    tm.key("p", "1c");
    ASSERT_TRUE(tm.waitScreen("p", "[detached from v]")) << tm.screen("p");
    for (std::string w : {"p", "p:ref"}) tm.run({"resize-window", "-t", w, "-x", "80", "-y", std::to_string(rows)});
    // term reads the size its terminal has when it starts; the program
    // under tmux goes from the old size straight to the new one, and so
    // must the one under term for the two to match.
    for (std::string w : {"p", "p:ref"}) ASSERT_TRUE(eventually([&] { return tm.ttyRows(w) == rows; })) << w;
    tm.type("p", dudaveBin() + " term v");
    EXPECT_TRUE(eventually([&] { return body(tm.screen("p")) == body(tm.screen("p:ref")); }, 60s))
        << "term:\n"
        << tm.screen("p") << "tmux:\n"
        << tm.screen("p:ref");
  }
}

// A flow-controlled link that stops reading altogether has gone away
// without saying so: it is cut after its 10 s, so its pane never holds the
// shell for good.
TEST_F(PersonTest, AFlowLinkThatTakesNothingIsCut) {
  // A client link that asked for flow control, and a viewer's, which has it.
  for (std::string role : {"client", "viewer"}) {
    SCOPED_TRACE(role);
    const std::string key = "stuck" + role;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    dudave::UniqueFd sock(fd);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    const std::string path = daemon->sockPath();
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string out =
        dudave::wire::frame('J',
                            {R"({"flow":true,"id":1,"op":"hello","protocol":1,"role":")" + role + R"(","t":"req"})"}) +
        dudave::wire::frame(
            'J', {R"({"cols":80,"id":2,"key":")" + key + R"(","op":"open","rows":24,"since":0,"t":"req"})"}) +
        dudave::wire::data(1, "yes\r");
    ASSERT_EQ(::write(fd, out.data(), out.size()), (ssize_t)out.size());
    // Nothing is read from here on.
    struct pollfd p {
      fd, POLLRDHUP, 0
    };
    ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the link was never cut";
    EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP));
    auto listed = run({"ls"});
    EXPECT_NE(listed.out.find(key + " "), std::string::npos) << listed.out;
  }
}

TEST_F(PersonTest, TermShowsAUrlTheSessionOpens) {
  TermProc t(home.path(), {});
  ASSERT_TRUE(t.ok());
  t.type(dudaveBin() + " open \"$(printf 'http://h/?q=\\033[2Jx')\"; echo rc=$?\r");
  // Nobody can open it on a Mac: the program is told, and the person has
  // the URL to click or copy.
  ASSERT_TRUE(t.waitOutput("rc=1")) << t.output();
  EXPECT_TRUE(t.waitOutput("dudave: no application to open it")) << t.output();
  EXPECT_TRUE(t.waitOutput("\r\n[open: http://h/?q=%1B[2Jx]\r\n")) << t.output();
  EXPECT_EQ(t.output().find("\x1b[2Jx"), std::string::npos);
}

TEST_F(PersonTest, TermStartsInItsDirectoryAndFreesAnExitedName) {
  TempDir work;
  {
    TermProc t(home.path(), {"k"}, work.path());
    ASSERT_TRUE(t.ok());
    t.type("echo \"at:$(pwd)\"; exit 5\r");
    ASSERT_TRUE(t.waitOutput("at:" + work.path())) << t.output();
    EXPECT_EQ(t.wait(), 0);
    EXPECT_TRUE(t.waitOutput("[k exited with code 5]")) << t.output();
  }
  TermProc t(home.path(), {"k"});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.waitOutput("[k exited with code 5; starting a new shell]")) << t.output();
  t.type("echo new$((1+1))\r");
  ASSERT_TRUE(t.waitOutput("new2")) << t.output();
  EXPECT_EQ(t.output().find("at:"), std::string::npos) << "the old output was replayed: " << t.output();
  auto ls = run({"ls"});
  EXPECT_NE(ls.out.find("running"), std::string::npos) << ls.out;
}

TEST_F(PersonTest, KillAndStop) {
  {
    auto app = attach();
    for (std::string key : {"a", "b"}) ASSERT_EQ(open(*app, key).value("ok", false), true);
    auto r = run({"kill", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dudave: kill: no session nope\n");
    r = run({"kill", "a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dudave: kill: the application is attached; --force takes the link over\n");
    EXPECT_TRUE(app->event("replaced", 300ms).is_null());
    r = run({"kill", "--force", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(app->event("replaced", 20s).is_null());
  }
  auto listed = run({"ls"});
  EXPECT_EQ(listed.out.find("\na "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nb "), std::string::npos) << listed.out;

  auto r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: stop: 1 shell still running; --force ends them\n");
  EXPECT_EQ(run({"ls"}).status, 0) << "the daemon went on";
  r = run({"stop", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped the daemon (pid " + std::to_string(daemon->pid()) + "), ending 1 shell\n");
  EXPECT_EQ(daemon->waitExit(20s), 0);
  r = run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dudave: no daemon running\n");
}

TEST(PersonCommands, ServeByHandSaysWhatItDid) {
  TempDir home;
  startup::DaemonReaper reaper{home.path()};
  const std::string sock = startup::sockFile(home.path());
  TermProc first(home.path(), {}, "", "serve");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.waitOutput("dudave: serving on " + sock + " (pid " + std::to_string(first.pid()) + ")"))
      << first.output();
  EXPECT_TRUE(first.waitOutput("Ctrl-C stops it and ends every shell")) << first.output();

  TermProc second(home.path(), {}, "", "serve");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_TRUE(second.waitOutput("dudave: another daemon (pid " + std::to_string(first.pid()) + ") already serves " +
                                sock + "\r\n"))
      << second.output();

  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(first.wait(30s), 0);
}

}  // namespace
