// The listening TCP sockets of this network namespace, from the kernel's
// socket diagnostics over netlink. Reading /proc/net/tcp and tcp6 walks the
// whole established-socket hash on every read, however few sockets the host
// has; a dump restricted to listening sockets walks only the listening hash,
// which made the tables the larger part of a watch pass.
#pragma once

#include <cstdint>

#include "base/fd.h"
#include "procwatch/ports.h"

namespace dudave::procwatch {

// A diagnostics socket kept open from dump to dump: a watch that asks every
// pass spares the socket's making and closing.
class Diag {
 public:
  // Opened at once, so that a watch holds the same descriptors from its
  // start (and made again after a dump that failed).
  Diag();
  // As diagListenInodes.
  bool listenInodes(int family, ListenInodes& out);
  // The same for both families in one dump, which costs the kernel half as
  // much; false, `out` unchanged, where the kernel does not answer that
  // (then never asked again).
  bool listenBoth(ListenInodes& out);

 private:
  UniqueFd fd_;
  uint32_t seq_ = 0;
  bool both_ = true;
};

// Adds the listening TCP sockets of `family` (AF_INET or AF_INET6) to `out`,
// inode to local port, as listenInodes does for that family's table. False
// when the kernel does not answer the dump (no such interface, or the
// family is unknown to it); `out` is then unchanged.
bool diagListenInodes(int family, ListenInodes& out);

// listening(), through a kept socket.
ListenInodes listening(Diag& diag);

}  // namespace dudave::procwatch
