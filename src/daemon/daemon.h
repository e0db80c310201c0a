// The daemon: its sessions by key, the one attached client, and the lifecycle
// that serves connections until it stops.
//
// Lock order: tailMu, then mu, then a session's lock, then a connection's
// queue lock. mu is held only briefly and never across a socket write (every
// send only queues).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.h"
#include "daemon/hostinfo.h"
#include "daemon/msg.h"
#include "session/session.h"
#include "sys/bufreader.h"
#include "sys/error.h"
#include "sys/event.h"
#include "sys/fd.h"
#include "sys/timers.h"

namespace dudave::daemon {

class Conn;
struct Client;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Stores the configuration; starts nothing.
  static std::shared_ptr<Daemon> New(Config cfg);
  ~Daemon();

  // Serves connections on the listening socket until Stop; returns no error
  // after Stop, otherwise the error that ended accepting.
  Status Serve(sys::UniqueFd listener);
  // Ends the daemon; any thread, any number of times.
  void Stop();
  // A forced stop, as for a polite signal: every live session is killed
  // (its shell gets its hang-up), then Stop.
  void ForceStop();

  const Config& config() const { return cfg_; }

 private:
  explicit Daemon(Config cfg);

  void idleLoop();
  // The handshake, then the role's server, on the connection's own thread.
  void handle(sys::UniqueFd sock);
  // The hello roles; their table is in daemon.cpp. A server owns the
  // connection from the hello on and returns when it is over.
  using RoleServer = void (Daemon::*)(const std::shared_ptr<Conn>&, sys::BufReader&, const Msg& hello);
  struct Role {
    std::string_view name;
    RoleServer serve;
  };
  static const Role roles[];

  // Client link (client.cpp).
  void serveClient(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);
  void dropClientLocked(const std::shared_ptr<Client>& c);
  void request(const std::shared_ptr<Client>& c, const Msg& m);
  bool isCurrent(const std::shared_ptr<Client>& c);
  void procLoop(std::shared_ptr<Client> c);  // procloop.cpp

  // Requests of the client link. The table from op to handler is in
  // client.cpp; adding a request is one line there plus its handler. A
  // handler returns its reply, or nothing when it answers by itself (under a
  // session's lock, or later from a thread of its own).
  using Handled = std::optional<Reply>;
  using Handler = Handled (Daemon::*)(const std::shared_ptr<Client>&, const Msg&);
  struct Request {
    std::string_view op;
    Handler run;
  };
  static const Request requests[];
  // A request answered by a function of the message alone.
  template <Reply (*F)(const Msg&)>
  Handled plain(const std::shared_ptr<Client>&, const Msg& m) {
    return F(m);
  }

  // channels.cpp
  Handled open(const std::shared_ptr<Client>& c, const Msg& m);
  Handled closeChannel(const std::shared_ptr<Client>& c, const Msg& m);
  Handled resize(const std::shared_ptr<Client>& c, const Msg& m);
  Handled kill(const std::shared_ptr<Client>& c, const Msg& m);
  // listing.cpp
  Handled sessions(const std::shared_ptr<Client>& c, const Msg& m);
  json::Value listSessions();
  // daemon.cpp
  Handled shutdown(const std::shared_ptr<Client>& c, const Msg& m);
  // client.cpp, running ops.cpp's runExec on a thread of its own
  Handled exec(const std::shared_ptr<Client>& c, const Msg& m);
  // fsops.cpp: fsList, fsStat, fsRead, fsWrite through plain<>.

  std::vector<session::SessionPtr> aliveSessionsLocked();

  // Session exits.
  void onExit(const session::SessionPtr& s);
  void expire(const session::SessionPtr& s);
  session::OnExit exitCallback();

  const Config cfg_;
  sys::Event done_;

  std::mutex tailMu_;
  std::mutex mu_;
  std::map<std::string, session::SessionPtr> sessions_;
  std::shared_ptr<Client> client_;
  int listener_ = -1;

  PathCache paths_;
  sys::Timers timers_;
};

}  // namespace dudave::daemon
