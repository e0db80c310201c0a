// Messages with descriptors attached (SCM_RIGHTS) on a local socket, for the
// private link between the keeper and its worker. Nothing here allocates.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace dudave::os {

// Most descriptors one message carries.
inline constexpr int MaxPassedFds = 4;

// Sends `len` bytes with `nfds` descriptors (duplicated into the receiver);
// never raises SIGPIPE.
Status sendFds(int sock, const void* data, size_t len, const int* fds, int nfds);

// Receives one message into `data`, and its descriptors, close-on-exec, into
// `fds` (at most MaxPassedFds; their count in `nfds`). Returns the bytes
// received, 0 at the end of the link. Without `wait` an empty link fails
// with EAGAIN.
Result<size_t> recvFds(int sock, void* data, size_t len, int* fds, int& nfds, bool wait);

}  // namespace dudave::os
