// The read-only status role: what a person's `dudave ls` and `dudave term`
// ask before they act. It never touches the client link, never starts or
// changes a session and starts no process, so it is safe to ask at any time,
// also while the application is attached.
#include <unistd.h>

#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveStatus(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello) {
  bool attached;
  {
    std::lock_guard lk(mu_);
    attached = client_ != nullptr;
  }
  conn->sendFrame(res(hello.id, json::object({
                                    {"version", cfg_.version},
                                    {"build", cfg_.build},
                                    {"pid", static_cast<int64_t>(::getpid())},
                                    {"client", attached},
                                })));
  // Keystrokes have no channel to go to here.
  readMsgs(reader, [&](const Msg& m) {
    if (m.t != "req") return;
    if (m.op == "sessions") {
      conn->sendFrame(res(m.id, json::object({{"sessions", listSessions()}})));
    } else {
      conn->sendFrame(resErr(m.id, "unsupported"));
    }
  });
  conn->close();
}

}  // namespace dudave::daemon
