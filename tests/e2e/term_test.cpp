// A person's commands end to end: the read-only status role, `dudave ls`, and
// `dudave term` driven through a real pseudo-terminal the test holds.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/startup.h"
#include "support/client.h"
#include "support/fixture.h"
#include "support/testutil.h"
#include "sys/pty.h"

using namespace testutil;

namespace {

// `dudave term ARGS` on a pseudo-terminal of our own; everything it writes
// to the terminal is collected.
class TermProc {
 public:
  TermProc(const std::string& home, std::vector<std::string> args) {
    dudave::sys::PtyOptions o;
    o.path = dudaveBin();
    o.argv = {o.path, "term"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = testEnv(home, {"TERM=xterm"});
    auto c = dudave::sys::startOnPty(o);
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
    const auto deadline = std::chrono::steady_clock::now() + t;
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
  bool waitOutput(const std::string& needle, std::chrono::milliseconds t = 20s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return output().find(needle) != std::string::npos;
  }
  std::string output() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // The exit status, or -1 if it did not end in time.
  int wait(std::chrono::milliseconds t = 20s) {
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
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
  dudave::sys::UniqueFd master_;
  int pid_ = -1;
  int status_ = Running;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::string out_;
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

TEST_F(PersonTest, TermStepsAsideForTheApplication) {
  {
    auto app = attach();
    TermProc refused(home.path(), {"other"});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(refused.waitOutput("the application is attached")) << refused.output();
    EXPECT_TRUE(app->event("replaced", 300ms).is_null());
  }
  TermProc t(home.path(), {"--force", "other"});
  ASSERT_TRUE(t.ok());
  t.type("echo mark$((2*21))\r");
  ASSERT_TRUE(t.waitOutput("mark42")) << t.output();

  auto app = attach();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.waitOutput("[the application took over other]")) << t.output();
  EXPECT_TRUE(cooked(t.mode()));
  // The application finds the session with what the person typed.
  auto o = open(*app, "other");
  ASSERT_EQ(o.value("ok", false), true);
  EXPECT_TRUE(app->waitData(o["channel"], "mark42"));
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

    startup::Stopped stopped(daemon->pid());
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
  startup::Stopped stopped(daemon->pid());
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

}  // namespace
