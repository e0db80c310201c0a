#include "session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell.h"

namespace sessiontest {
namespace {

std::string procLink(int pid, const std::string& what) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + what, ec).string();
}

// Markers are computed by the shell ($((...))), so the terminal's echo of
// the typed line never counts as the answer.

TEST_F(ShellTest, EchoesInputAndRecordsEveryByteOnce) {
  ExitRecorder exits;
  auto s = start("echo", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  std::string replay = attach(*s, rec);
  s->write("echo hi-$((6*7))\n");
  s->write("echo bye-$((6*8))\n");
  ASSERT_TRUE(rec.waitFor("bye-48"));
  EXPECT_EQ(s->exitState(), (dudave::session::ExitState{true, 0}));
  EXPECT_GT(s->pid, 0);
  EXPECT_GT(s->startedAt, 1'600'000'000'000);
  EXPECT_EQ(s->key, "echo");
  // Replay plus live output is exactly the recorded stream.
  auto held = ring(*s);
  EXPECT_EQ(held.from, 0);
  EXPECT_EQ(replay + rec.text(), held.data);
  EXPECT_LT(held.data.find("hi-42"), held.data.find("bye-48"));
}

TEST_F(ShellTest, ExitCodes) {
  struct Case {
    const char* name;
    const char* input;  // nullptr: Kill
    int code;
  };
  const std::vector<Case> cases = {
      {"exit status", "echo last-$((1+2)); exit 3\n", 3},
      {"exit 0", "echo last-$((1+2)); exit\n", 0},
      {"ended by a signal", "echo last-$((1+2)); kill -KILL $$\n", 128 + SIGKILL},
      {"Kill of a shell that does not catch SIGHUP", nullptr, 128 + SIGHUP},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitRecorder exits;
    std::string heldAtExit;
    auto s = Session::start("codes", "", 80, 24, {}, [&](const SessionPtr& s) {
      heldAtExit = ring(*s).data;
      exits.fn()(s);
    });
    ASSERT_TRUE(s) << s.error().text;
    track(*s);
    Recorder rec;
    attach(**s, rec);
    if (c.input) {
      (*s)->write(c.input);
    } else {
      (*s)->write("echo last-$((1+2))\n");
      ASSERT_TRUE(rec.waitFor("last-3"));
      (*s)->kill();
    }
    ASSERT_EQ(exits.wait(), c.code);
    EXPECT_EQ((*s)->exitState(), (dudave::session::ExitState{false, c.code}));
    // The shell's last words were in the ring before it was reported dead.
    EXPECT_NE(heldAtExit.find("last-3"), std::string::npos);
    // And the record beside the ring says so to whoever maps it next.
    auto kept = dudave::session::Ring::adopt(dudave::UniqueFd(::fcntl((*s)->ringFd(), F_DUPFD_CLOEXEC, 0)));
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->key(), "codes");
    EXPECT_EQ(kept->record().pid.load(), (*s)->pid);
    EXPECT_EQ(kept->record().startedAt.load(), (*s)->startedAt);
    EXPECT_EQ(kept->record().ended.load(), 1);
    EXPECT_EQ(kept->record().code.load(), c.code);
    EXPECT_EQ(kept->read(kept->start()), heldAtExit);
    // A sleep that only shows nothing arrives: a second report has no event.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exits.calls(), 1);
  }
}

TEST_F(ShellTest, StartFailureLeavesNothingRunning) {
  struct Case {
    const char* shell;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/sh", "fork/exec /nonexistent/sh: no such file or directory"},
      {"no-such-shell-here", "exec: \"no-such-shell-here\": executable file not found in $PATH"},
  };
  for (auto& c : cases) {
    setEnv("SHELL", c.shell);
    ExitRecorder exits;
    auto s = Session::start("bad", "", 80, 24, {}, exits.fn());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, c.want);
    // No child of ours is left, running or unreaped.
    siginfo_t si{};
    EXPECT_EQ(waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(ShellTest, Environment) {
  struct Case {
    const char* name;
    const char* lang;   // nullptr: unset
    const char* lcAll;  // nullptr: unset
    std::map<std::string, std::string> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"neither LANG nor LC_ALL", nullptr, nullptr, {}, "[C.UTF-8][][xterm-256color][truecolor][env][1]"},
      {"LC_ALL without LANG", nullptr, "C", {}, "[unset][C][xterm-256color][truecolor][env][1]"},
      {"LANG empty", "", nullptr, {}, "[C.UTF-8][][xterm-256color][truecolor][env][1]"},
      {"LANG set", "C", nullptr, {}, "[C][][xterm-256color][truecolor][env][1]"},
      {"TERM from extra", nullptr, nullptr, {{"TERM", "vt100"}}, "[C.UTF-8][][vt100][truecolor][env][1]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("LANG", c.lang);
    setEnv("LC_ALL", c.lcAll);
    ExitRecorder exits;
    auto s = start("env", exits, c.extra);
    ASSERT_TRUE(s);
    Recorder rec;
    attach(*s, rec);
    s->write("printf '<%s>\\n' \"[${LANG-unset}][$LC_ALL][$TERM][$COLORTERM][$KELMO_PANE][$KELMO_REMOTE]\"; exit\n");
    ASSERT_EQ(exits.wait(), 0);
    std::string out = rec.text();
    auto a = out.find("<["), b = out.find("]>");
    ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << out;
    EXPECT_EQ(out.substr(a + 1, b + 1 - (a + 1)), c.want);
  }
}

TEST_F(ShellTest, WorkingDirectory) {
  testutil::TempDir dir;
  std::string file = dir.path() + "/plain-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string cwd, want;
  };
  for (auto& c :
       std::vector<Case>{{dir.path(), dir.path()}, {dir.path() + "/missing", home()}, {file, home()}, {"", home()}}) {
    SCOPED_TRACE(c.cwd);
    ExitRecorder exits;
    auto s = start("cwd", exits, {}, c.cwd);
    ASSERT_TRUE(s);
    EXPECT_EQ(procLink(s->pid, "cwd"), c.want);
    s->kill();
    ASSERT_TRUE(exits.wait());
  }
}

TEST_F(ShellTest, SizeAndResize) {
  for (auto [cols, rows] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 30}, {100, 0}, {0, 0}}) {
    ExitRecorder exits;
    auto s = start("size", exits, {}, "", cols, rows);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), std::make_pair(uint16_t{80}, uint16_t{24}));
    s->kill();
    ASSERT_TRUE(exits.wait());
  }

  ExitRecorder exits;
  auto s = start("size", exits, {}, "", 120, 40);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), std::make_pair(uint16_t{120}, uint16_t{40}));
  EXPECT_EQ(s->foregroundPgrp(), s->pid);
  Recorder rec;
  attach(*s, rec);
  s->write("trap 'echo winch-$((2+2))' WINCH; echo ready-$((1+1))\n");
  ASSERT_TRUE(rec.waitFor("ready-2"));

  // A 0 in either dimension: no change and no signal. The shell runs a trap
  // only between commands, so two more commands make sure that a signal
  // sent before them would have shown.
  s->resize(0, 50);
  s->resize(90, 0);
  s->write("echo sync-$((3+3))\n");
  s->write("echo sync-$((3+4))\n");
  ASSERT_TRUE(rec.waitFor("sync-7"));
  EXPECT_EQ(rec.text().find("winch-4"), std::string::npos);
  EXPECT_EQ(s->size(), std::make_pair(uint16_t{120}, uint16_t{40}));

  s->resize(100, 30);
  EXPECT_EQ(s->size(), std::make_pair(uint16_t{100}, uint16_t{30}));
  s->write("echo sync-$((3+5))\n");
  s->write("stty size\n");
  EXPECT_TRUE(rec.waitFor("30 100"));
  EXPECT_TRUE(rec.waitFor("winch-4"));
}

TEST_F(ShellTest, DetachWithStaleOwnerKeepsTheNewerSink) {
  ExitRecorder exits;
  auto s = start("detach", exits);
  ASSERT_TRUE(s);
  Recorder first, second;
  attach(*s, first);
  std::string replay = attach(*s, second);
  s->detach(&first);  // replaced already: no effect
  s->write("echo one-$((0+1))\n");
  ASSERT_TRUE(second.waitFor("one-1"));
  EXPECT_EQ(first.text().find("one-1"), std::string::npos);

  s->detach(&second);
  s->write("echo two-$((1+1))\n");
  // The output is recorded even with nobody attached.
  // Polled: with nobody attached, the ring's growth is announced to no one.
  EXPECT_TRUE(testutil::eventually([&] { return ring(*s).data.find("two-2") != std::string::npos; }));
  EXPECT_EQ(second.text().find("two-2"), std::string::npos);
}

// Viewers beside the application's sink: one without room is skipped while
// the pane goes on, and once it has room again gets exactly what it missed,
// even with the pane quiet by then; one whose gate says wait holds up
// nothing while another viewer takes output.
TEST_F(ShellTest, ViewersAreSkippedAndReopenedWithWhatTheyMissed) {
  ExitRecorder exits;
  auto s = start("viewers", exits);
  ASSERT_TRUE(s);
  Recorder app, seen, other;
  attach(*s, app);
  auto room = std::make_shared<std::atomic<bool>>(true);
  auto resets = std::make_shared<std::atomic<int>>(0);
  std::string replay;
  int viewer = 0, stuck = 0;
  s->attachViewer(&viewer, 0, [&](std::string data, int64_t, bool) {
    replay = std::move(data);
    auto sink = seen.sink();
    return dudave::session::Viewer{sink, [room] { return room->load(); }, nullptr,
                                   [sink, resets](std::string data, int64_t, bool reset) {
                                     if (reset) ++*resets;
                                     sink(std::move(data));
                                   }};
  });
  s->attachViewer(&stuck, 0, [&](std::string, int64_t, bool) {
    return dudave::session::Viewer{other.sink(), [] { return true; }, [](std::chrono::milliseconds) { return false; },
                                   nullptr};
  });
  s->write("echo one-$((0+1))\n");
  ASSERT_TRUE(seen.waitFor("one-1"));
  ASSERT_TRUE(other.waitFor("one-1"));

  room->store(false);
  s->write("echo two-$((1+1))\n");
  ASSERT_TRUE(app.waitFor("two-2"));
  ASSERT_TRUE(other.waitFor("two-2"));
  room->store(true);
  ASSERT_TRUE(seen.waitFor("two-2")) << "never reopened on a quiet pane";
  EXPECT_EQ(*resets, 0);
  s->detach(&stuck);
  // Replay, live output and what was reopened are the stream, once.
  auto held = ring(*s);
  EXPECT_EQ(replay + seen.text(), held.data);
}

TEST_F(ShellTest, DeadSessionReplaysAndAcceptsAttach) {
  ExitRecorder exits;
  auto s = start("dead", exits);
  ASSERT_TRUE(s);
  s->write("echo final-$((4+5)); exit 2\n");
  ASSERT_EQ(exits.wait(), 2);
  s->write("echo ignored\n");  // dropped without complaint

  Recorder rec;
  bool called = false;
  int64_t from = -1;
  bool reset = true;
  std::string data;
  s->attach(&rec, 0, [&](std::string d, int64_t f, bool r) {
    called = true;
    data = std::move(d);
    from = f;
    reset = r;
    return rec.sink();
  });
  EXPECT_TRUE(called);
  EXPECT_NE(data.find("final-9"), std::string::npos);
  EXPECT_EQ(from, 0);
  EXPECT_FALSE(reset);
  // A position beyond what it wrote resets.
  auto r = ring(*s, static_cast<int64_t>(data.size()) + 10);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(s->exitState(), (dudave::session::ExitState{false, 2}));
  s->kill();  // harmless on a dead session
  s->resize(10, 10);
  EXPECT_EQ(s->foregroundPgrp(), 0);
  EXPECT_EQ(s->size(), std::make_pair(uint16_t{0}, uint16_t{0}));
}

// A shell that reads nothing: its terminal's input fills, the writer blocks
// on the master, and Write must still return at once. Kill then wakes the
// writer, and the session ends and is freed (checked by the fixture).
TEST_F(ShellTest, WriteNeverBlocksAndKillWakesTheWriter) {
  ExitRecorder exits;
  auto s = start("stuck", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  attach(*s, rec);
  s->write("echo sleeping-$((5+5)); sleep 120\n");
  ASSERT_TRUE(rec.waitFor("sleeping-10"));
  std::string chunk(4096, 'x');
  for (int i = 0; i < 3 * 1024; ++i) s->write(chunk);
  s->kill();
  ASSERT_EQ(exits.wait(), 128 + SIGHUP);
}

// Everything the daemon opens is close-on-exec: a shell holds only its
// terminal, not our sockets, pipes, eventfds or another session's master.
TEST_F(ShellTest, ShellInheritsOnlyItsTerminal) {
  int sp[2], pp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  ASSERT_EQ(pipe2(pp, O_CLOEXEC), 0);
  ExitRecorder exits1, exits2;
  auto first = start("first", exits1);
  auto second = start("second", exits2);
  ASSERT_TRUE(first && second);
  Recorder rec;
  attach(*second, rec);
  second->write("echo up-$((7+7))\n");
  ASSERT_TRUE(rec.waitFor("up-14"));

  std::string tty = procLink(second->pid, "fd/0");
  EXPECT_EQ(tty.rfind("/dev/pts/", 0), 0u) << tty;
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(second->pid) + "/fd")) {
    std::string target = std::filesystem::read_symlink(e.path()).string();
    EXPECT_TRUE(target == tty || target == "/dev/tty") << e.path().filename() << " -> " << target;
    ++n;
  }
  EXPECT_GE(n, 3);
  for (int fd : {sp[0], sp[1], pp[0], pp[1]}) close(fd);
}

}  // namespace
}  // namespace sessiontest
