#include "os/signals.h"

#include <pthread.h>
#include <signal.h>

#include "base/thread.h"

namespace dudave::os {

Status onStopSignals(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return fail(sysError(rc, "block signals"));
  // Never joined: it waits for a signal for as long as the process lives.
  auto st = startDetached([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    onStop();
  });
  if (!st) ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return st;
}

}  // namespace dudave::os
