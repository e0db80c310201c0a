/*
 * Turns single system calls into complete transfers. Reads build on readSome, which absorbs EINTR;
 * readFull repeats it until the count or end of stream, readFile until end of stream, and
 * readReady polls before it. Writes all pass through writevAll, which advances the caller's iovec
 * array until nothing is left.
 */
#include "os/io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "os/faults.h"

namespace dudave::os {

Result<size_t> readSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return fail(sysError(errno, "read"));
  }
}

Result<size_t> readReady(int fd, char* buf, size_t n) {
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(sysError(errno, "poll"));
    auto r = readSome(fd, buf, n);
    // EAGAIN after a wake-up means the input is not there after all, so it polls again; end of
    // stream and other errors go to the caller.
    if (r || r.error().sys != EAGAIN) return r;
  }
}

Result<size_t> readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = readSome(fd, buf + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

namespace {

// sendmsg gives MSG_NOSIGNAL on sockets; other descriptors fall back to writev.
ssize_t gatherWrite(int fd, struct iovec* iov, int cnt, bool& isSocket) {
  if (isSocket) {
    struct msghdr mh {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(cnt);
    ssize_t r = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    // ENOTSOCK means nothing was sent, so the same buffers can go to writev. The flag is the
    // caller's, so later rounds skip the failing sendmsg.
    if (r >= 0 || errno != ENOTSOCK) return r;
    isSocket = false;
  }
  return ::writev(fd, iov, cnt);
}

}  // namespace

Status writevAll(int fd, struct iovec* iov, size_t count) {
  // Before the first byte, so an injected failure never leaves a partial write.
  if (int e = injectedFault(FaultPoint::Write)) return fail(sysError(e, "write"));
  bool isSocket = true;
  size_t i = 0;
  while (i < count) {
    // Empty buffers are passed over here, so a list of nothing but empty ones returns without a
    // system call.
    if (iov[i].iov_len == 0) {
      ++i;
      continue;
    }
    // The kernel refuses more than IOV_MAX entries in one call; the rest go in later rounds.
    int cnt = static_cast<int>(std::min<size_t>(count - i, IOV_MAX));
    ssize_t r = gatherWrite(fd, iov + i, cnt, isSocket);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor that is full: wait until it drains.
        struct pollfd p {
          fd, POLLOUT, 0
        };
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(sysError(errno, "write"));
    }
    // Steps past what was taken: with buffers of 5 and 7 bytes and r = 8, the first is finished
    // and the second moves on by 3, leaving 4.
    size_t left = static_cast<size_t>(r);
    while (left > 0 && i < count) {
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        iov[i].iov_len = 0;
        ++i;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

Status writeAll(int fd, std::string_view data) {
  struct iovec v {
    const_cast<char*>(data.data()), data.size()
  };
  return writevAll(fd, &v, 1);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError(errno, "open " + path));
  UniqueFd f(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = readSome(fd, buf, sizeof buf);
    if (!r) return fail(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace dudave::os
