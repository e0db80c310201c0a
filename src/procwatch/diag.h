// The listening TCP sockets of this network namespace, from the kernel's
// socket diagnostics over netlink. Reading /proc/net/tcp and tcp6 walks the
// whole established-socket hash on every read, however few sockets the host
// has; a dump restricted to listening sockets walks only the listening hash,
// which made the tables the larger part of a watch pass.
#pragma once

#include "procwatch/ports.h"

namespace dudave::procwatch {

// Adds the listening TCP sockets of `family` (AF_INET or AF_INET6) to `out`,
// inode to local port, as listenInodes does for that family's table. False
// when the kernel does not answer the dump (no such interface, or the
// family is unknown to it); `out` is then unchanged.
bool diagListenInodes(int family, ListenInodes& out);

}  // namespace dudave::procwatch
