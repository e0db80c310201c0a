// The read-only status role: what a person's `dudave ls` and `dudave term`
// ask before they act. It answers every request flagged ReadOnly in the
// request table, and "unsupported" to any other. It never touches the client link, never starts or
// changes a session and starts no process, so it is safe to ask at any time,
// also while the application is attached.
#include <unistd.h>

#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "daemon/requests.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveStatus(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello) {
  bool attached;
  {
    std::lock_guard lk(mu_);
    attached = client_ != nullptr;
  }
  conn->sendFrame(res(hello.id, json::object({
                                    {"version", cfg_.version},
                                    {"build", cfg_.build},
                                    {"pid", static_cast<int64_t>(cfg_.pid > 0 ? cfg_.pid : ::getpid())},
                                    {"client", attached},
                                })));
  // Keystrokes have no channel to go to here.
  readRequests(reader, [&](const Msg& m, std::string_view payload) {
    const Request* r = findRequest(m.op);
    if (!r || !(r->flags & ReadOnly)) {
      conn->sendFrame(resErr(m.id, "unsupported"));
      return;
    }
    // No client: a read-only request touches none.
    (void)r->run(Context(shared_from_this(), conn, nullptr, m.id), payload);
  });
  conn->close();
}

}  // namespace dudave::daemon
