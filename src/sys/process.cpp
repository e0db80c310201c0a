#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sys/fd.h"
#include "sys/io.h"
#include "sys/limits.h"

extern char** environ;

namespace dudave::sys {

namespace {

using Clock = std::chrono::steady_clock;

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

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Milliseconds for poll until `deadline`, rounded up so that the loop does not
// spin through the last fraction of a millisecond.
int pollTimeout(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1'000'000));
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

}  // namespace

Result<ProcessResult> runProcess(const ProcessOptions& opts) {
  if (opts.argv.empty()) return fail("fork/exec: no program");
  const std::string& prog = opts.argv[0];

  UniqueFd dirFd;
  if (!opts.dir.empty()) {
    // Opened here so that a missing or unusable directory is reported as such
    // and not as a failure of the program.
    int fd = ::open(opts.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Out of descriptors, the directory is fine: the error must say so.
    if (fd < 0) return fail(sysError(errno, (isShortage(errno) ? "open " : "chdir ") + opts.dir));
    dirFd.reset(fd);
  }

  UniqueFd outR, outW, errR, errW;
  if (auto st = makePipe(outR, outW); !st) return fail(st.error());
  if (!opts.discardStderr) {
    if (auto st = makePipe(errR, errW); !st) return fail(st.error());
  }

  // Everything the child needs is built here: posix_spawn runs no code of
  // ours between its fork and its exec.
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  SpawnSetup s;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // We ignore SIGPIPE; the program must not inherit that.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  if (dirFd) posix_spawn_file_actions_addfchdir_np(&s.actions, dirFd.get());
  posix_spawn_file_actions_adddup2(&s.actions, outW.get(), 1);
  if (opts.discardStderr) posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&s.actions, errW.get(), 2);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  // Ours are all close-on-exec, but descriptors that a live upgrade makes
  // inheritable for its own exec must not reach a command run meanwhile.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  const auto limit = std::clamp(opts.limit, std::chrono::milliseconds(0),
                                std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100)));
  const auto deadline = Clock::now() + limit;

  pid_t pid = -1;
  char** env = opts.env ? envp.data() : environ;
  int rc = prog.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), env)
               : ::posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), env);
  if (rc != 0) return fail(sysError(rc, "fork/exec " + prog));
  giveStartLimit(pid);
  // Only the child may hold the write ends, or the reads below never end.
  outW.reset();
  errW.reset();
  dirFd.reset();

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
  for (;;) {
    if (!exited && !pidFd) exited = exitedNoReap(pid);
    if (exited && !outR && !errR) break;
    int timeout = pollTimeout(deadline);
    if (timeout == 0) {
      res.timedOut = true;
      break;
    }
    struct pollfd fds[3];
    int idx[3];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k) {
      if (!*streams[k]) continue;
      fds[n] = {streams[k]->get(), POLLIN, 0};
      idx[n++] = k;
    }
    if (!exited && pidFd) {
      fds[n] = {pidFd.get(), POLLIN, 0};
      idx[n++] = 2;
    } else if (!exited) {
      timeout = std::min(timeout, 10);
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to wait on; end the run as a timeout would.
      res.timedOut = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (idx[i] == 2) {
        exited = true;
        continue;
      }
      auto got = readSome(fds[i].fd, buf, sizeof buf);
      if (!got || *got == 0) {
        streams[idx[i]]->reset();
        continue;
      }
      sinks[idx[i]]->append(buf, *got);
      weight += opts.weigh ? opts.weigh({buf, *got}) : static_cast<int64_t>(*got);
      if (opts.maxOutput > 0 && weight > opts.maxOutput) res.overflowed = true;
    }
    if (res.overflowed) {
      // Given back at once: a flood must not pin what it made us hold.
      std::string().swap(res.out);
      std::string().swap(res.err);
      break;
    }
  }

  if (res.timedOut || res.overflowed) {
    // The group holds the program and whatever it started without leaving it;
    // the second kill covers a program that left its group itself.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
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

}  // namespace dudave::sys
