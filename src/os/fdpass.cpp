/*
 * Carries one message and its descriptors over a socket, the bytes in a single iovec and the
 * descriptors in a control buffer on the stack. Received descriptors belong to the caller only
 * when recvFds succeeds; on failure nfds is 0 and none stays open.
 */
#include "os/fdpass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dudave::os {

Status sendFds(int sock, const void* data, size_t len, const int* fds, int nfds) {
  // Checked first because ctl has room for MaxPassedFds only; more would overrun it in the memcpy.
  if (nfds < 0 || nfds > MaxPassedFds) return fail(sysError(EINVAL, "send"));
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * MaxPassedFds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (nfds > 0) {
    msg.msg_control = ctl;
    // CMSG_SPACE counts the padding after the data, while cmsg_len below takes CMSG_LEN, without
    // it, since the receiver derives the descriptor count from that length.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(nfds));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(nfds));
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(nfds));
  }
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return fail(sysError(errno, "send"));
  }
}

Result<size_t> recvFds(int sock, void* data, size_t len, int* fds, int& nfds, bool wait) {
  nfds = 0;
  iovec iov{data, len};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * MaxPassedFds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctl;
  msg.msg_controllen = sizeof ctl;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT))) < 0 && errno == EINTR) {
  }
  if (n < 0) return fail(sysError(errno, "receive"));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // What remains after the header is an array of ints: 8 bytes of data give two descriptors
    // where int is 4 bytes.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (nfds < MaxPassedFds) fds[nfds++] = fd;
      else ::close(fd);
    }
  }
  // A message cut short (or descriptors beyond our room) is no message.
  if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
    // The kernel has already installed these in our table, so dropping the message without closing
    // them would leak them.
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
    nfds = 0;
    return fail(sysError(EMSGSIZE, "receive"));
  }
  return static_cast<size_t>(n);
}

}  // namespace dudave::os
