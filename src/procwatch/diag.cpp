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

#include "base/fd.h"

namespace dudave::procwatch {

namespace {

template <class Req>
bool sendRaw(int fd, uint16_t type, uint32_t seq, const Req& req) {
  struct {
    nlmsghdr nlh;
    Req req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = type;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof msg)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool sendRequest(int fd, int family, uint32_t seq) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  // Listening only: the kernel then never walks the established sockets.
  req.idiag_states = 1u << TCP_LISTEN;
  return sendRaw(fd, SOCK_DIAG_BY_FAMILY, seq, req);
}

// The first form of the request, which names no family: the kernel answers
// it with both from one walk of its listening hash, where the form above
// walks that whole table once per family. A kernel may lack it.
bool sendBothRequest(int fd, uint32_t seq) {
  inet_diag_req req{};
  req.idiag_states = 1u << TCP_LISTEN;
  return sendRaw(fd, TCPDIAG_GETSOCK, seq, req);
}

// Reads the dump's replies, each of type `type`, up to its end. False on an
// error reply (then `refused` is set), a cut message or a failed read.
bool readDump(int fd, uint32_t seq, uint16_t type, ListenInodes& out, bool& refused) {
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
      if (h->nlmsg_type == NLMSG_ERROR) {
        refused = true;
        return false;
      }
      if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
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
  bool refused = false;
  if (!fd_ || !sendRequest(fd_.get(), family, seq) || !readDump(fd_.get(), seq, SOCK_DIAG_BY_FAMILY, got, refused)) {
    // Whatever the socket still holds is not read: the next dump starts on
    // a new one.
    fd_.reset();
    return false;
  }
  for (auto& [inode, port] : got) out[inode] = port;
  return true;
}

bool Diag::listenBoth(ListenInodes& out) {
  if (!both_) return false;
  if (!fd_) fd_.reset(diagSocket());
  const uint32_t seq = ++seq_;
  ListenInodes got;
  bool refused = false;
  if (!fd_ || !sendBothRequest(fd_.get(), seq) || !readDump(fd_.get(), seq, TCPDIAG_GETSOCK, got, refused)) {
    fd_.reset();
    // A kernel without that form says so once: it is not asked again.
    if (refused) both_ = false;
    return false;
  }
  for (auto& [inode, port] : got) out[inode] = port;
  return true;
}

bool diagListenInodes(int family, ListenInodes& out) { return Diag().listenInodes(family, out); }

}  // namespace dudave::procwatch
