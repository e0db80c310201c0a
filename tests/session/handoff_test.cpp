#include "session/handoff.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "os/io.h"
#include "shell.h"
#include "support/testutil.h"

extern char** environ;

namespace sessiontest {
namespace {

using dudave::session::Handoff;

// Pausing and resuming while the shell writes as fast as it can: the sink
// and the ring each get the whole stream, with nothing lost or repeated,
// and nothing is consumed while paused.
TEST_F(ShellTest, PauseResumeOfABusySessionLosesAndRepeatsNothing) {
  ExitRecorder exits;
  auto s = start("busy", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  std::string replay = attach(*s, rec);
  s->write("seq 1 200000; echo done-$((1+1))\n");
  int pauses = 0;
  bool quietWhilePaused = true;
  auto deadline = std::chrono::steady_clock::now() + testutil::hungAfter(60s);
  while (!rec.waitFor("done-2", 2ms) && std::chrono::steady_clock::now() < deadline) {
    auto st = s->pause();
    ASSERT_TRUE(st) << st.error().text;
    ++pauses;
    size_t before = rec.text().size();
    // A sleep that only shows nothing arrives: a read that should not
    // happen has no event to wait for, and the shell writes without pause.
    std::this_thread::sleep_for(5ms);
    if (rec.text().size() != before) quietWhilePaused = false;
    s->resume();
  }
  ASSERT_TRUE(rec.waitFor("done-2"));
  EXPECT_GT(pauses, 0);
  EXPECT_TRUE(quietWhilePaused);

  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\r\n";
  std::string got = replay + rec.text();
  // Typed ahead of the prompt, the command's echo and the prompt come first.
  size_t at = got.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos) << testing::PrintToString(got.substr(0, 200));
  EXPECT_TRUE(got.compare(at, want.size(), want) == 0) << "the stream differs from seq's output";
  EXPECT_TRUE(got == ring(*s).data) << "sink and ring disagree";
}

TEST_F(ShellTest, PauseAndResumeOfIdleAndDeadSessions) {
  ExitRecorder exits;
  auto s = start("idle", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  attach(*s, rec);
  s->write("echo up-$((2+3))\n");
  ASSERT_TRUE(rec.waitFor("up-5"));
  // The pending read is cut at once, however idle the shell is.
  ASSERT_TRUE(s->pause());
  ASSERT_TRUE(s->pause());  // again: still paused
  // Input still reaches the shell while paused; its output waits.
  s->write("echo while-$((3+3))\n");
  s->resume();
  s->resume();  // no second reader
  EXPECT_TRUE(rec.waitFor("while-6"));

  s->write("exit 4\n");
  ASSERT_EQ(exits.wait(), 4);
  EXPECT_TRUE(s->pause());
  s->resume();
  EXPECT_EQ(s->exitState(), (dudave::session::ExitState{false, 4}));
}

// A shell that ends while its session is paused is not reaped until the
// pause is over: a capture meanwhile still finds it alive (so that the next
// program reaps its true status and reads its last output), and a resume
// reports the exit as usual.
TEST_F(ShellTest, AShellThatEndsDuringAPauseIsReapedAfterIt) {
  ExitRecorder exits;
  auto s = start("ends", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  attach(*s, rec);
  s->write("echo up-$((4+4))\n");
  ASSERT_TRUE(rec.waitFor("up-8"));
  ASSERT_TRUE(s->pause());
  s->write("echo last-$((5+5)); exit 9\n");
  // Ended: a zombie that nobody reaps yet.
  auto zombie = [&] {
    std::string stat;
    auto r = dudave::os::readFile("/proc/" + std::to_string(s->pid) + "/stat");
    if (r) stat = *r;
    auto p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
  };
  // The watcher has seen the end and is held: it cannot reap behind the
  // checks below.
  ASSERT_TRUE(testutil::eventually([&] { return s->exitHeld(); }, 30s));
  ASSERT_TRUE(zombie());
  Handoff st;
  ASSERT_TRUE(s->snapshot(st));
  EXPECT_TRUE(st.alive);
  EXPECT_GE(st.fd, 0);
  st.closeFd();
  EXPECT_EQ(exits.calls(), 0);
  EXPECT_TRUE(zombie());
  s->resume();
  EXPECT_EQ(exits.wait(), 9);
  EXPECT_TRUE(rec.waitFor("last-10"));
}

TEST_F(ShellTest, SnapshotCapturesRingAndAnInheritableMaster) {
  ExitRecorder exits;
  auto s = start("snap", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  attach(*s, rec);
  s->write("echo mark-$((8+8))\n");
  ASSERT_TRUE(rec.waitFor("mark-16"));
  ASSERT_TRUE(s->pause());
  Handoff st;
  ASSERT_TRUE(s->snapshot(st));
  auto held = ring(*s);
  EXPECT_EQ(st.key, "snap");
  EXPECT_EQ(st.pid, s->pid);
  EXPECT_EQ(st.startedAt, s->startedAt);
  EXPECT_TRUE(st.alive);
  EXPECT_EQ(st.total, static_cast<int64_t>(held.data.size()));
  EXPECT_EQ(st.ring, held.data);
  ASSERT_GE(st.fd, 0);
  int flags = fcntl(st.fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & FD_CLOEXEC, 0);
  int fd = st.fd;
  st.closeFd();
  EXPECT_EQ(st.fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  st.closeFd();  // nothing left to close
  s->resume();

  s->write("exit 6\n");
  ASSERT_EQ(exits.wait(), 6);
  Handoff dead;
  ASSERT_TRUE(s->snapshot(dead));
  EXPECT_FALSE(dead.alive);
  EXPECT_EQ(dead.code, 6);
  EXPECT_EQ(dead.fd, -1);
}

// A raw-mode program that reads nothing for a while: what is typed meanwhile
// waits in the session's queue. A capture takes it (and from then on the
// terminal gets nothing), and a resume after an abandoned upgrade writes it
// as if nothing had happened: every byte once, in order.
TEST_F(ShellTest, SnapshotTakesUnreadInputAndResumeWritesIt) {
  ExitRecorder exits;
  auto s = start("typed", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  attach(*s, rec);
  const std::string go = home() + "/go", got = home() + "/got";
  std::string typed;
  for (int i = 0; i < 20000; ++i) typed += std::to_string(100000 + i) + ",";
  s->write("stty raw -echo; echo raw-$((1+1))-on; while [ ! -e " + go + " ]; do sleep 0.05; done; head -c " +
           std::to_string(typed.size()) + " > " + got + "; stty sane; echo read-$((2+2))-all\n");
  ASSERT_TRUE(rec.waitFor("raw-2-on"));
  for (size_t i = 0; i < typed.size(); i += 4096) s->write(typed.substr(i, 4096));

  ASSERT_TRUE(s->pause());
  Handoff st;
  ASSERT_TRUE(s->snapshot(st));
  st.closeFd();
  // The terminal holds the start, the record the rest, and nothing more
  // reaches the terminal while captured.
  ASSERT_FALSE(st.input.empty());
  EXPECT_TRUE(typed.ends_with(st.input));
  s->write("late,");
  Handoff again;
  ASSERT_TRUE(s->snapshot(again));
  again.closeFd();
  EXPECT_EQ(again.input, st.input + "late,");

  s->resume();
  std::ofstream(go) << "";
  ASSERT_TRUE(rec.waitFor("read-4-all", 60s));
  std::ifstream in(got, std::ios::binary);
  std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(read == typed) << "read " << read.size() << " of " << typed.size() << " bytes";
}

TEST_F(ShellTest, RestoreOfARecordWithoutAShellIsDead) {
  struct Case {
    const char* name;
    bool alive;
    int fd;
  };
  for (auto c : {Case{"marked dead", false, -1}, Case{"alive without a descriptor", true, -1}}) {
    SCOPED_TRACE(c.name);
    ExitRecorder exits;
    Handoff st{"gone", 12345, 1700000000000, c.alive, 9, c.fd, 10, "0123456789", "typed"};
    auto s = Session::restore(exits.fn(), st);
    track(s);
    EXPECT_EQ(s->key, "gone");
    EXPECT_EQ(s->pid, 12345);
    EXPECT_EQ(s->startedAt, 1700000000000);
    EXPECT_EQ(s->exitState(), (dudave::session::ExitState{false, 9}));
    auto r = ring(*s, 4);
    EXPECT_EQ(r.data, "456789");
    EXPECT_EQ(r.from, 4);
    s->write("dropped");
    EXPECT_TRUE(s->pause());
    s->resume();
    Handoff again;
    ASSERT_TRUE(s->snapshot(again));
    EXPECT_EQ(again.fd, -1);
    EXPECT_EQ(again.ring, "0123456789");
    // A sleep that only shows nothing arrives: no watcher runs to report
    // an exit, so there is no event to wait for.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(exits.calls(), 0);
  }
}

// A ring handed over as its memory file is the same ring on the other
// side: nothing is copied, and what the original writes later shows there.
// A descriptor that holds no ring leaves a session that goes on from the
// record's total with nothing held before it.
TEST_F(ShellTest, RestoreTakesTheRingFromItsMemoryFile) {
  ExitRecorder exits;
  auto s = start("shared", exits);
  ASSERT_TRUE(s);
  Recorder rec;
  std::string shown = attach(*s, rec);
  s->write("echo one-$((5+5))\n");
  ASSERT_TRUE(rec.waitFor("one-10"));
  ASSERT_TRUE(s->pause());
  shown += rec.text();  // all there is: the reader is stopped
  Handoff st;
  ASSERT_TRUE(s->snapshot(st, true));
  s->resume();
  ASSERT_GE(st.fd, 0);
  ::close(std::exchange(st.fd, -1));  // the master stays the original's
  EXPECT_TRUE(st.ring.empty());
  ASSERT_GE(st.ringFd, 0);
  EXPECT_EQ(fcntl(st.ringFd, F_GETFD) & FD_CLOEXEC, 0);
  const int64_t total = st.total;
  ExitRecorder none;

  st.alive = false;  // the copy only replays; the shell stays the original's
  auto copy = Session::restore(none.fn(), st);
  track(copy);
  auto got = ring(*copy);
  EXPECT_EQ(got.from, 0);
  EXPECT_TRUE(got.data == shown);
  EXPECT_NE(got.data.find("one-10"), std::string::npos);
  s->write("echo two-$((6+6))\n");
  ASSERT_TRUE(rec.waitFor("two-12"));
  EXPECT_NE(ring(*copy, total).data.find("two-12"), std::string::npos);

  Handoff junk{"junk", 12345, 1700000000000, false, 4, -1, 1000, "", "", -1};
  junk.ringFd = ::memfd_create("junk", MFD_CLOEXEC);
  auto lost = Session::restore(none.fn(), junk);
  track(lost);
  auto r = ring(*lost, 10);
  EXPECT_EQ(r.from, 1000);
  EXPECT_TRUE(r.reset);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(ring(*lost, 1000).reset, false);
}

// --- The handoff across processes ---------------------------------------
//
// A helper process (this binary, started again with DUDAVE_HANDOFF_HELPER
// set) starts a session, pauses it, has the shell print while paused,
// snapshots it, sends the record and the master over a socket, and exits
// without ending the shell. We are the shell's subreaper, so it becomes our
// child, as it stays the child of a daemon that execs itself.

void sendAll(int fd, const std::string& s) { (void)dudave::os::writeAll(fd, s); }

std::string encode(const Handoff& st) {
  std::string out;
  auto num = [&](int64_t v) { out += std::to_string(v) + "\n"; };
  out += st.key + "\n";
  num(st.pid);
  num(st.startedAt);
  num(st.alive);
  num(st.code);
  num(st.total);
  num(static_cast<int64_t>(st.ring.size()));
  out += st.ring;
  return out;
}

[[noreturn]] void runHelper() {
  Recorder rec;
  ExitRecorder exits;
  auto s = Session::start("moved", "", 80, 24, {}, exits.fn());
  if (!s) _exit(2);
  std::string replay;
  (*s)->attach(&rec, 0, [&](std::string d, int64_t, bool) {
    replay = std::move(d);
    return rec.sink();
  });
  (*s)->write("echo before-$((10+1))\n");
  if (!rec.waitFor("before-11")) _exit(3);
  if (!(*s)->pause()) _exit(4);
  (*s)->write("echo during-$((10+2))\n");
  Handoff st;
  if (!(*s)->snapshot(st)) _exit(5);
  // Input still queued here would go with this process: wait until the
  // terminal holds the echo of the line and the shell's answer, unread.
  // Polled: the terminal tells of its first unread byte, not of a count.
  const size_t want = std::strlen("echo during-$((10+2))\r\nduring-12\r\n");
  testutil::eventually([&] {
    int n = 0;
    return ioctl(st.fd, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= want;
  });
  // The record first, then the descriptor on its own message.
  std::string body = encode(st);
  sendAll(3, std::to_string(body.size()) + "\n" + body);
  char b = 'F';
  struct iovec iov {
    &b, 1
  };
  char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  struct cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &st.fd, sizeof(int));
  if (sendmsg(3, &mh, 0) != 1) _exit(6);
  // Gone at once with its threads still running, as a process that execs
  // (the raw call keeps sanitizers from reporting those threads).
  syscall(SYS_exit_group, 0);
  _exit(0);
}

const bool HelperMode = [] {
  if (getenv("DUDAVE_HANDOFF_HELPER")) runHelper();
  return false;
}();

bool readLine(int fd, std::string& line) {
  line.clear();
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line += c;
  }
  return false;
}

// Receives the helper's record; FD is ours afterwards.
bool receive(int fd, Handoff& st) {
  std::string line;
  if (!readLine(fd, line)) return false;
  std::string body(std::stoul(line), '\0');
  if (!dudave::os::readFull(fd, body.data(), body.size())) return false;
  size_t p = 0;
  auto next = [&] {
    size_t nl = body.find('\n', p);
    std::string v = body.substr(p, nl - p);
    p = nl + 1;
    return v;
  };
  st.key = next();
  st.pid = std::stoi(next());
  st.startedAt = std::stoll(next());
  st.alive = next() == "1";
  st.code = std::stoi(next());
  st.total = std::stoll(next());
  size_t n = std::stoul(next());
  st.ring = body.substr(p, n);
  char b;
  struct iovec iov {
    &b, 1
  };
  char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  if (recvmsg(fd, &mh, MSG_CMSG_CLOEXEC) != 1) return false;
  struct cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  if (!cm || cm->cmsg_type != SCM_RIGHTS) return false;
  std::memcpy(&st.fd, CMSG_DATA(cm), sizeof(int));
  return true;
}

class HandoffTest : public ShellTest {
 protected:
  // Runs the helper and returns the record of its paused session.
  Handoff handedOver() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("DUDAVE_HANDOFF_HELPER=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sp[1], 3);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t helper = -1;
    int rc = posix_spawn(&helper, self, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(sp[1]);
    Handoff st;
    EXPECT_EQ(rc, 0);
    if (rc == 0) {
      EXPECT_TRUE(receive(sp[0], st));
      int status = -1;
      waitpid(helper, &status, 0);
      EXPECT_EQ(status, 0) << "helper failed";
    }
    // The shell is ours now; later orphans of other tests are not.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    close(sp[0]);
    return st;
  }
};

TEST_F(HandoffTest, RestoredSessionContinuesTheStreamAndIsReaped) {
  Handoff st = handedOver();
  ASSERT_GE(st.fd, 0);
  ASSERT_TRUE(st.alive);
  EXPECT_NE(st.ring.find("before-11"), std::string::npos);
  EXPECT_EQ(st.total, static_cast<int64_t>(st.ring.size()));

  ExitRecorder exits;
  auto s = Session::restore(exits.fn(), st);
  track(s);
  EXPECT_EQ(s->key, "moved");
  EXPECT_EQ(s->pid, st.pid);
  EXPECT_EQ(s->exitState(), (dudave::session::ExitState{true, 0}));
  EXPECT_EQ(fcntl(st.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // From the handed-over position on, the stream goes on exactly: what the
  // shell printed while the old reader was paused comes once, then the
  // rest. (The new reader may already have read some of it.)
  Recorder rec;
  std::string replay = attach(*s, rec, st.total);
  s->write("echo after-$((10+3))\n");
  ASSERT_TRUE(rec.waitFor("after-13"));
  std::string after = replay + rec.text();
  EXPECT_NE(after.find("during-12"), std::string::npos);
  EXPECT_EQ(after.find("during-12"), after.rfind("during-12"));
  EXPECT_EQ(st.ring.find("during"), std::string::npos);
  auto all = ring(*s);
  EXPECT_EQ(all.from, 0);
  EXPECT_TRUE(all.data == st.ring + after);

  // Handoff again, then carry on here as an abandoned upgrade would.
  ASSERT_TRUE(s->pause());
  Handoff again;
  ASSERT_TRUE(s->snapshot(again));
  EXPECT_GE(again.fd, 0);
  again.closeFd();
  s->resume();

  s->write("exit 7\n");
  EXPECT_EQ(exits.wait(), 7);
  EXPECT_EQ(s->exitState(), (dudave::session::ExitState{false, 7}));
}

TEST_F(HandoffTest, RestoredShellEndedByASignal) {
  Handoff st = handedOver();
  ASSERT_GE(st.fd, 0);
  ExitRecorder exits;
  auto s = Session::restore(exits.fn(), st);
  track(s);
  kill(st.pid, SIGKILL);
  EXPECT_EQ(exits.wait(), 128 + SIGKILL);
}

TEST_F(ShellTest, RestoreOfAShellThatIsNotOursIsReportedDead) {
  // A live descriptor but a pid that is not our child: the wait fails and
  // the session is reported dead with -1.
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  ExitRecorder exits;
  Handoff st{"stranger", getppid(), 0, true, 0, sp[0], 0, "", ""};
  auto s = Session::restore(exits.fn(), st);
  track(s);
  EXPECT_EQ(exits.wait(), -1);
  s->kill();  // closes the descriptor; signals nobody
  close(sp[1]);
}

}  // namespace
}  // namespace sessiontest
