// The per-client process watcher.
#include "daemon/client.h"
#include "daemon/daemon.h"

namespace dudave::daemon {

void Daemon::procLoop(std::shared_ptr<Client> c) {
  // Reports come with the process watcher; until then only wait for the end.
  c->stop.wait();
}

}  // namespace dudave::daemon
