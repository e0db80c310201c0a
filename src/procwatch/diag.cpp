#include "procwatch/diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"

namespace dudave::procwatch {

namespace {

bool sendRequest(int fd, int family, uint32_t seq) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Listening only: the kernel then never walks the established sockets.
  msg.req.idiag_states = 1u << TCP_LISTEN;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof msg)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads the dump's replies up to its end. False on an error reply, a cut
// message or a failed read.
bool readDump(int fd, uint32_t seq, ListenInodes& out) {
  // A dump's replies come in messages of at most 32 KiB, the largest a
  // reader's buffer makes the kernel build.
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (mh.msg_flags & MSG_TRUNC)) return false;

    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // left over from an earlier dump
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (d->idiag_state != TCP_LISTEN || d->idiag_inode == 0) continue;
      out[d->idiag_inode] = ntohs(d->id.idiag_sport);
    }
  }
}

int diagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

}  // namespace

Diag::Diag() : fd_(diagSocket()) {}

bool Diag::listenInodes(int family, ListenInodes& out) {
  if (!fd_) fd_.reset(diagSocket());
  const uint32_t seq = ++seq_;
  ListenInodes got;
  if (!fd_ || !sendRequest(fd_.get(), family, seq) || !readDump(fd_.get(), seq, got)) {
    // Whatever the socket still holds is not read: the next dump starts on
    // a new one.
    fd_.reset();
    return false;
  }
  for (auto& [inode, port] : got) out[inode] = port;
  return true;
}

bool diagListenInodes(int family, ListenInodes& out) { return Diag().listenInodes(family, out); }

}  // namespace dudave::procwatch
