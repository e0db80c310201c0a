// The application's link: at most one at a time, with its pane channels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "daemon/conn.h"
#include "session/session.h"
#include "sys/event.h"

namespace dudave::daemon {

// One open pane channel. Its address is the owner identity the session
// records on Attach, so a later Detach only acts while this very attachment
// is the session's current one.
struct Attachment {
  uint32_t ch = 0;
  session::SessionPtr s;
};

struct Client {
  std::shared_ptr<Conn> conn;
  // Guarded by the daemon's mu.
  std::map<uint32_t, std::shared_ptr<Attachment>> chans;
  uint32_t nextCh = 0;
  // Fired once when the client is dropped; ends its process watcher.
  sys::Event stop;

  void sendFrame(wire::Bytes b) { conn->sendFrame(std::move(b)); }
};

}  // namespace dudave::daemon
