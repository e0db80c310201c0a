// The daemon's start: the one-per-user lock and the daemon's configuration.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "daemon/config.h"

namespace dudave::daemon {
class Daemon;
}

namespace dudave::cmd {

// Where the polite stop signals (SIGTERM from a service manager or a logout,
// SIGINT from Ctrl-C) go: a forced stop of the daemon, whose shells get
// their hang-up, after which the socket is removed and the lock freed. Both
// `serve` and a program resumed by an upgrade (which inherits them blocked
// from the exec) install it before they start any thread, so that every
// thread inherits the blocked signals; a signal that comes before the daemon
// exists stops it as soon as it is handed over.
class StopSignals {
 public:
  static std::shared_ptr<StopSignals> install();
  void forward(const std::shared_ptr<daemon::Daemon>& d) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::weak_ptr<daemon::Daemon> d_ GUARDED_BY(mu_);
  bool asked_ GUARDED_BY(mu_) = false;
};

// Keeps the daemon's resources (the held lock, the listener, every
// session's terminal and ring) and runs the worker that serves, starting a
// new one when it dies, until the daemon stops (keeper.cpp). False, with
// nothing held, when not one worker could start: the caller serves itself.
Result<bool> keep(int lock, int listener);
// The worker: serves with the descriptors the keeper starts it with
// (worker.cpp).
Status work();

// $HOME/.kelmo/dudave/dudave.lock and dudave.log.
std::string lockPath();
std::string logPath();
// What a command says when the keeper answered that no worker can serve
// (a frame length of zero, which no daemon sends).
std::string notServing();
// Whether that word is what waits unread on `fd`, a connection whose write
// just failed: the keeper closes as soon as it has written it.
bool saidNotServing(int fd);

// Tries the exclusive lock on `fd` at once and then every 50 ms until `d`
// has passed; true when it was obtained.
bool lockWithin(int fd, std::chrono::milliseconds d);

// The configuration the daemon starts with; `lockFd` is the open, locked
// lock file, which an upgrade hands on to the next program. `build` is the
// executable's fingerprint (buildID) when the caller has it already.
daemon::Config config(int lockFd);
daemon::Config config(int lockFd, std::string build);

}  // namespace dudave::cmd
