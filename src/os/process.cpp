#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/deadline.h"
#include "base/event.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "os/io.h"
#include "os/spawn.h"

namespace dudave::os {

namespace {

// Keeps our pipe ends above the standard streams, so that the child's dup2
// onto 0, 1 and 2 can never overwrite an end that a later action still needs.
bool aboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

Status makePipe(UniqueFd& rd, UniqueFd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError(errno, "pipe"));
  rd.reset(p[0]);
  wr.reset(p[1]);
  if (!aboveStdio(rd) || !aboveStdio(wr)) return fail(sysError(errno, "pipe"));
  return {};
}

bool exitedNoReap(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid, and so its process group id,
  // cannot be reused until we reap it, which makes the group kill safe.
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid;
}

// The programs being run, by pid, with their deadlines. Never destroyed: a
// command may still be running on a detached thread when the process ends.
struct Registry {
  struct Limit {
    Clock::TimePoint deadline;
    const Clock* clock;
  };
  Mutex mu;
  std::map<pid_t, Limit> running GUARDED_BY(mu);
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Listed from the start until the child is reaped: one reaped already is no
// longer ours, which a successor finds out for itself. The child is started
// under the registry's lock, so a listing taken for an upgrade never misses
// a child that has already run (and perhaps told somebody it runs) but whose
// starting thread has not been scheduled since.
struct Listed {
  pid_t pid = -1;
  Result<pid_t> start(Spawn& s, const std::string& prog, const ProcessOptions& opts, Clock::TimePoint deadline) {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    auto started = s.start(prog, opts.argv, opts.env ? &*opts.env : nullptr, /*searchPath=*/true);
    if (started) {
      pid = *started;
      reg.running[pid] = {deadline, opts.clock};
    }
    return started;
  }
  ~Listed() {
    if (pid < 0) return;
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    reg.running.erase(pid);
  }
};

// Kills what the limit covers: the group holds the program and whatever it
// started without leaving it; the second kill covers a program that left
// its group itself. Only while the child is unreaped, so neither number can
// belong to someone else.
void killChild(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::vector<RunningChild> runningChildren() {
  std::vector<RunningChild> out;
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  for (auto& [pid, limit] : reg.running)
    out.push_back(
        {pid, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(limit.deadline - limit.clock->now()),
                       std::chrono::milliseconds(0))});
  return out;
}

void finishChild(int pid, std::chrono::milliseconds left) {
  if (pid <= 0) return;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return;  // not our child
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  while (!exitedNoReap(pid)) {
    int timeout = pollMillis(deadline);
    if (timeout == 0) {
      killChild(pid);
      break;
    }
    struct pollfd p {
      pidFd.get(), POLLIN, 0
    };
    // Without a pidfd (old kernels) the exit is looked for every 10 ms.
    if (pidFd) (void)::poll(&p, 1, timeout);
    else (void)::poll(nullptr, 0, std::min(timeout, 10));
  }
  pid_t w;
  do w = ::waitpid(pid, nullptr, 0);
  while (w < 0 && errno == EINTR);
}

Result<ProcessResult> runProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail("fork/exec: no program");
  const std::string& prog = opts.argv[0];

  // The program leads a process group of its own, which the time limit kills
  // whole.
  Spawn s(SpawnGroup::NewProcessGroup);
  if (auto st = s.chdir(opts.dir); !st) return fail(st.error());

  UniqueFd outR, outW, errR, errW;
  if (auto st = makePipe(outR, outW); !st) return fail(st.error());
  if (!opts.discardStderr) {
    if (auto st = makePipe(errR, errW); !st) return fail(st.error());
  }

  s.dup2(outW.get(), 1);
  if (opts.discardStderr) s.open(2, "/dev/null", O_WRONLY);
  else s.dup2(errW.get(), 2);
  s.open(0, "/dev/null", O_RDONLY);
  // Ours are all close-on-exec, but descriptors that a live upgrade makes
  // inheritable for its own exec must not reach a command run meanwhile.
  s.closeFrom(3);

  const auto limit = std::clamp(opts.limit, std::chrono::milliseconds(0),
                                std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  const Clock& clock = *opts.clock;
  const auto deadline = clock.now() + limit;

  Listed listed;
  auto started = listed.start(s, prog, opts, deadline);
  if (!started) return fail(started.error());
  const pid_t pid = *started;
  // Only the child may hold the write ends, or the reads below never end.
  outW.reset();
  errW.reset();

  // The pidfd turns the child's exit into something poll can wait for next
  // to the pipes; without one (old kernels) the loop checks every 10 ms.
  // (Called directly: glibc 2.36 declares its wrapper without C linkage.)
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by the kernel's rule

  ProcessResult res;
  UniqueFd* streams[2] = {&outR, &errR};
  std::string* sinks[2] = {&res.out, &res.err};
  bool exited = false;
  int64_t weight = 0;
  char buf[65536];
  auto readInto = [&](int k) {
    auto got = readSome(streams[k]->get(), buf, sizeof buf);
    if (!got || *got == 0) {
      streams[k]->reset();
      return;
    }
    sinks[k]->append(buf, *got);
    weight += opts.weigh ? opts.weigh({buf, *got}) : static_cast<int64_t>(*got);
    if (opts.maxOutput > 0 && weight > opts.maxOutput) res.overflowed = true;
  };
  for (;;) {
    if (!exited && !pidFd) exited = exitedNoReap(pid);
    if (exited && !outR && !errR) break;
    // Taken before the time is read, so that a clock moved by hand after
    // the reading wakes the poll.
    const auto moved = clock.nextMove(deadline);
    int timeout = clock.pollMillis(deadline);
    if (timeout == 0) {
      res.timedOut = true;
      break;
    }
    struct pollfd fds[4];
    int idx[4];
    nfds_t n = 0;
    if (moved && moved->fd() >= 0) {
      fds[n] = {moved->fd(), POLLIN, 0};
      idx[n++] = 3;
    }
    for (int k = 0; k < 2; ++k) {
      if (!*streams[k]) continue;
      fds[n] = {streams[k]->get(), POLLIN, 0};
      idx[n++] = k;
    }
    if (!exited && pidFd) {
      fds[n] = {pidFd.get(), POLLIN, 0};
      idx[n++] = 2;
    } else if (!exited) {
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; end the run as a timeout would.
      res.timedOut = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || idx[i] == 3) continue;
      if (idx[i] == 2) {
        exited = true;
        continue;
      }
      readInto(idx[i]);
    }
    if (res.overflowed) break;
  }
  if (res.timedOut) {
    // What the child wrote before the limit struck counts, even when the
    // limit was noticed before the pipe was read: take what is there now.
    for (int k = 0; k < 2 && !res.overflowed; ++k) {
      while (*streams[k] && !res.overflowed) {
        struct pollfd p = {streams[k]->get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        readInto(k);
      }
    }
  }
  if (res.overflowed) {
    // Given back at once: a flood must not pin what it made us hold.
    std::string().swap(res.out);
    std::string().swap(res.err);
  }

  if (res.timedOut || res.overflowed) killChild(pid);
  int status = 0;
  pid_t w;
  do w = ::waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  if (w == pid && WIFEXITED(status)) {
    res.code = WEXITSTATUS(status);
  } else if (w == pid && WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace dudave::os
