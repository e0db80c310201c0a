#include "os/unixsock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "os/faults.h"

namespace dudave::os {

namespace {

// Fills `sa` for `path`; false when the path does not fit.
bool unixAddr(const std::string& path, struct sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

// The socket and the address for `path`; a path that does not fit fails the
// way the system call `step` would.
Result<UniqueFd> unixSocket(const std::string& path, const std::string& what, const char* step,
                            struct sockaddr_un& sa) {
  if (!unixAddr(path, sa)) return fail(sysError(EINVAL, what + ": " + step));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError(errno, what + ": socket"));
  return fd;
}

}  // namespace

Result<UniqueFd> listenUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  struct sockaddr_un sa;
  auto fd = unixSocket(path, what, "bind", sa);
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0)
    return fail(sysError(errno, what + ": bind"));
  if (::listen(fd->get(), SOMAXCONN) != 0) return fail(sysError(errno, what + ": listen"));
  return fd;
}

Result<UniqueFd> connectUnix(const std::string& path) { return connectUnix(path, std::chrono::milliseconds(0)); }

Result<UniqueFd> connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string what = "dial unix " + path;
  struct sockaddr_un sa;
  // A Unix stream connect waits for room in the backlog as long as the send
  // timeout allows (0: for ever); the timeout is cleared again once connected.
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto fd = unixSocket(path, what, "connect", sa);
    if (!fd) return fd;
    if (timeout.count() > 0 && ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
      return fail(sysError(errno, what + ": socket"));
    if (::connect(fd->get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
      if (timeout.count() > 0) {
        struct timeval zero {};
        ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &zero, sizeof zero);
      }
      return fd;
    }
    // A connect cut short by a signal starts over on a fresh socket rather
    // than reason about the state the interrupted one was left in.
    if (errno != EINTR || (timeout.count() > 0 && std::chrono::steady_clock::now() - start >= timeout))
      return fail(sysError(errno, what + ": connect"));
  }
}

Result<UniqueFd> acceptUnix(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(sysError(errno, "accept"));
  }
}

bool peerGone(int fd) {
  // A Unix stream socket reports POLLHUP once both directions are shut,
  // which the peer's close does; its half-close sets only POLLRDHUP.
  struct pollfd p {
    fd, 0, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

void waitAcceptable(int listener, int wake) {
  struct pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
  (void)::poll(p, 2, -1);
}

Result<UniqueFd> acceptNow(int listener) {
  if (int e = injectedFault(FaultPoint::Accept)) return fail(sysError(e, "accept"));
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return UniqueFd();
    return fail(sysError(errno, "accept"));
  }
}

Result<PeerCred> peerCred(int fd) {
  struct ucred uc {};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return fail(sysError(errno, "peer credentials"));
  return PeerCred{uc.pid, uc.uid, uc.gid};
}

}  // namespace dudave::os
