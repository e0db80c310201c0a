// The private link between the keeper and its worker. The keeper is the
// process `dudave serve` starts: it holds the lock, the listener, every
// session's terminal master and ring file, reaps the shells of a worker that
// died and starts the next worker. The worker is the daemon that serves. On
// a SOCK_SEQPACKET pair they exchange fixed records, each with at most two
// descriptors attached.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace dudave::daemon {

// The descriptors a worker starts with.
inline constexpr int WorkerListenerFd = 3;
inline constexpr int WorkerLockFd = 4;
inline constexpr int WorkerLinkFd = 5;
// The program it runs, open, when the keeper knows it from the last worker;
// the worker closes it at once.
inline constexpr int WorkerExeFd = 6;

// What the keeper writes to a connection it takes while no worker can
// serve it (each start fails, and it waits before the next) and closes at
// once, reading nothing: the length of a frame, zero, which a daemon never
// sends. `attach` tells its user so, where a wait in the listener's backlog
// would tell nothing, and a bare close would pass for a network's loss.
inline constexpr char NotServing[4] = {0, 0, 0, 0};

enum class KeeperOp : int32_t {
  // Worker to keeper: hold this new session (its master, its ring file).
  Keep = 1,
  // Worker to keeper: the session (pid, startedAt) is over and forgotten.
  Forget = 2,
  // Keeper to a new worker: a session held (its master, its ring file);
  // HeldEnd follows the last one.
  Held = 3,
  HeldEnd = 4,
  // Worker to keeper: resumed and serving; its end is no crash at start-up.
  // Carries the worker's own executable, which the next worker runs (after
  // an upgrade, the new program).
  Ready = 5,
};

struct KeeperMsg {
  KeeperOp op = KeeperOp::Ready;
  int32_t pid = 0;
  int64_t startedAt = 0;
};

// One message, with `nfds` descriptors (0 to 2).
Status sendKeeper(int link, const KeeperMsg& m, const int* fds = nullptr, int nfds = 0);
// One message and its descriptors (close-on-exec, owned by the caller);
// false at the end of the link. A message of the wrong size is skipped, its
// descriptors closed.
Result<bool> recvKeeper(int link, KeeperMsg& m, int fds[2], int& nfds, bool wait);

// Tells the keeper that this worker serves, with its executable.
void tellReady(int link);

}  // namespace dudave::daemon
