// The daemon: its sessions by key, the one attached client, the bridge links
// and the listener, and the lifecycle that serves them until it stops.
#pragma once

#include <memory>

#include "daemon/config.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace dudave::daemon {

class Daemon {
 public:
  // Stores the configuration; starts nothing.
  static std::shared_ptr<Daemon> New(Config cfg);
  virtual ~Daemon() = default;

  // Serves connections on the listening socket until Stop; returns no error
  // after Stop, otherwise the error that ended accepting.
  virtual Status Serve(sys::UniqueFd listener) = 0;
  // Ends the daemon; any thread, any number of times.
  virtual void Stop() = 0;
};

}  // namespace dudave::daemon
