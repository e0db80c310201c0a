/*
 * Sends and receives the fixed-size records between keeper and worker, taking care that each
 * received descriptor is either handed to the caller or closed.
 */
#include "daemon/keeper.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "os/fdpass.h"

namespace dudave::daemon {

Status sendKeeper(int link, const KeeperMsg& m, const int* fds, int nfds) {
  return os::sendFds(link, &m, sizeof m, fds, nfds);
}

Result<bool> recvKeeper(int link, KeeperMsg& m, int fds[2], int& nfds, bool wait) {
  for (;;) {
    int got[os::MaxPassedFds];
    int n = 0;
    auto r = os::recvFds(link, &m, sizeof m, got, n, wait);
    if (!r) return fail(r.error());
    if (*r == 0) return false;
    nfds = 0;
    for (int i = 0; i < n; ++i) {
      // A wrong-sized record keeps no descriptors, and the loop then reads the next one.
      if (*r == sizeof m && nfds < 2) fds[nfds++] = got[i];
      else ::close(got[i]);
    }
    if (*r == sizeof m) return true;
  }
}

void tellReady(int link) {
  UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  // If the open failed, the message still goes out, without a descriptor.
  const int fd = exe.get();
  (void)sendKeeper(link, KeeperMsg{KeeperOp::Ready}, &fd, exe ? 1 : 0);
}

}  // namespace dudave::daemon
