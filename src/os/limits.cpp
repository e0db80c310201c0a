#include "os/limits.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

namespace dudave::os {

namespace {

struct rlimit startLimit {};
// Set once, before any child starts; read by the threads that start them.
std::atomic<bool> raised = false;

}  // namespace

void raiseFdLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  startLimit = lim;
  if (lim.rlim_cur == lim.rlim_max) return;
  struct rlimit up = lim;
  up.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &up) == 0) raised = true;
}

void giveStartLimit(pid_t child) {
  if (!raised || child <= 0) return;
  // posix_spawn returns once the child has exec'd, so the program may have
  // run a few instructions under the raised limit; a login shell or a
  // command reads its limit well after this call.
  (void)::prlimit(child, RLIMIT_NOFILE, &startLimit, nullptr);
}

bool isShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN; }

}  // namespace dudave::os
