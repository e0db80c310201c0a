// The application's link, at most one at a time, and the viewers' links
// beside it, with their pane channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/event.h"
#include "daemon/conn.h"
#include "session/session.h"

namespace dudave::daemon {

// One open pane channel. Its address is the owner identity the session
// records on Attach, so a later Detach only acts while this very attachment
// is the session's current one.
struct Attachment {
  uint32_t ch = 0;
  session::SessionPtr s;
  // A viewer's last size for the pane, and when it asked (the daemon's
  // count of viewers' resizes): when the application stops showing the
  // pane, the terminal takes the size of the viewer that asked last. Under
  // the daemon's mu.
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t resizedAt = 0;
};

struct Client {
  std::shared_ptr<Conn> conn;
  // Guarded by the daemon's mu (Daemon::mu_), which GUARDED_BY cannot name
  // from here.
  std::map<uint32_t, std::shared_ptr<Attachment>> chans;
  uint32_t nextCh = 0;
  // Set from the hello before the link serves anything; never changed.
  bool flow = false;
  // A person's terminal (`term`) rather than the application: one of any
  // number, beside the application's link, which it never replaces.
  bool viewer = false;
  // Fired once when the client is dropped; ends its process watcher.
  Event stop;

  void sendFrame(wire::Bytes b) { conn->sendFrame(std::move(b)); }
};

}  // namespace dudave::daemon
