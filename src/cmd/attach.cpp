#include "cmd/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "base/thread.h"
#include "cmd/entry.h"
#include "cmd/paths.h"
#include "cmd/serve.h"
#include "daemon/keeper.h"
#include "os/detached.h"
#include "os/dirs.h"
#include "os/io.h"
#include "os/unixsock.h"
#include "os/userenv.h"

namespace dudave::cmd {

namespace {

// The environment of StartEnv::Login.
std::vector<std::string> daemonLoginEnv() {
  // An agent in a pane has our shim's directory first on its PATH; the
  // daemon puts it there for each pane itself, and must not find it twice.
  const std::string shimDir = joinPath({kelmoDir(), "bin"});
  auto env = os::loginEnvironment();
  for (auto& kv : env) {
    if (!kv.starts_with("PATH=")) continue;
    std::string path;
    std::string_view rest = std::string_view(kv).substr(5);
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (dir != shimDir) {
        if (!path.empty()) path += ':';
        path += dir;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    kv = "PATH=" + path;
  }
  return env;
}

}  // namespace

Status spawnServe(StartEnv env) {
  const std::string exe = exePath();
  if (exe.empty()) return fail("cannot find the running executable");
  if (auto st = ownSockDir(); !st) return st;
  const std::string lp = logPath();
  UniqueFd log(::open(lp.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log) return fail(sysError(errno, "open " + lp));
  if (env == StartEnv::Login) {
    const auto login = daemonLoginEnv();
    return os::spawnDetached({exe, "serve"}, log.get(), &login);
  }
  return os::spawnDetached({exe, "serve"}, log.get());
}

Result<UniqueFd> connectOwn(const std::string& path, std::chrono::milliseconds timeout) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()))
    return fail("dial unix " + path + ": not a socket of ours", 0, ErrorKind::NotOurs);
  auto c = os::connectUnix(path, timeout);
  if (!c) return c;
  auto cred = os::peerCred(c->get());
  if (!cred || cred->uid != ::geteuid())
    return fail("dial unix " + path + ": the daemon does not run as our user", 0, ErrorKind::NotOurs);
  return c;
}

Result<UniqueFd> dial(StartEnv env, std::chrono::milliseconds connectTimeout) {
  if (auto st = requireHome(); !st) return fail(st.error());
  const std::string path = sockPath();
  auto first = connectOwn(path, connectTimeout);
  if (first || first.error().kind == ErrorKind::NotOurs) return first;
  if (auto st = spawnServe(env); !st) return fail(st.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto c = connectOwn(path, connectTimeout);
    if (c || std::chrono::steady_clock::now() > deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Large enough that a replay frame (1 MiB) takes a few reads, not dozens.
// No splice(2): moving socket data into a pipe holds the pipe's lock while
// it waits for the socket, and the reader of our standard output (ssh) would
// then block on that lock with our output sitting in the pipe.
constexpr size_t OutBuf = 256 * 1024;
constexpr size_t InBuf = 32 * 1024;

// Standard output is a pipe or a terminal as often as a socket; write(2)
// serves them all (SIGPIPE is ignored), where the socket-first helper would
// try sendmsg on a pipe before every write, on the keystroke's echo path too.
Status writeOut(std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(1, d.data(), d.size());
    if (n >= 0) {
      d.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN) {
      struct pollfd p {
        1, POLLOUT, 0
      };
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return fail(sysError(errno, "write"));
    }
  }
  return {};
}

// Standard input to the daemon, then a half-close so that the daemon reads
// the end while its replies still reach us. Touches nothing but the two
// descriptors and its stack: it may still be blocked on standard input while
// the process ends.
void copyInput(int sock) {
  char buf[InBuf];
  for (;;) {
    auto r = os::readReady(0, buf, sizeof buf);
    if (!r || *r == 0) break;
    if (!os::writeAll(sock, std::string_view(buf, *r))) break;
  }
  ::shutdown(sock, SHUT_WR);
}

}  // namespace

Status attach() {
  auto conn = dial();
  if (!conn) return fail(conn.error());
  // The input thread may outlive this function (blocked on a terminal or an
  // ssh channel that never ends); the socket therefore stays open until the
  // process ends, so its number is never reused under that thread.
  const int sock = conn->release();
  if (auto st = startDetached([sock] { copyInput(sock); }); !st) return st;

  static char buf[OutBuf];
  // The first frame's length is looked at before anything goes on: the
  // keeper's word that no worker serves is a length no daemon sends, and
  // the application must not read it as one of its frames.
  size_t head = 0;
  while (head < sizeof daemon::NotServing) {
    auto r = os::readReady(sock, buf + head, sizeof buf - head);
    if (!r) return fail(r.error());
    if (*r == 0) return writeOut(std::string_view(buf, head));
    head += *r;
  }
  if (std::memcmp(buf, daemon::NotServing, sizeof daemon::NotServing) == 0) return fail(notServing());
  if (auto st = writeOut(std::string_view(buf, head)); !st) return st;
  for (;;) {
    auto r = os::readReady(sock, buf, sizeof buf);
    if (!r) return fail(r.error());
    if (*r == 0) return {};
    if (auto st = writeOut(std::string_view(buf, *r)); !st) return st;
  }
}

}  // namespace dudave::cmd
