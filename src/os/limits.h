// The process limits the daemon raises for itself and hands back, unchanged,
// to what it starts.
#pragma once

#include <sys/types.h>

namespace dudave::os {

// Raises the soft descriptor limit to the hard one: every session keeps
// three descriptors, and the usual soft limit of 1,024 would cap a daemon
// near 330 sessions. The limit we were started with is remembered for our
// children. Call once, before any child is started.
void raiseFdLimit();

// Gives a child that we just started the descriptor limit we were started
// with: programs that size select() sets or close loops by the limit expect
// the usual one. A no-op when raiseFdLimit was not called.
void giveStartLimit(pid_t child);

// The system is out of a resource that comes back by itself (descriptors,
// kernel memory, processes): worth a retry later, not a reason to stop.
bool isShortage(int err);

}  // namespace dudave::os
