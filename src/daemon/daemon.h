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
#include <string>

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

  const Config& config() const { return cfg_; }

 private:
  explicit Daemon(Config cfg);

  void idleLoop();
  // The handshake, then the role's server, on the connection's own thread.
  void handle(sys::UniqueFd sock);

  // Client link.
  void serveClient(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);
  void dropClientLocked(const std::shared_ptr<Client>& c);
  void request(const std::shared_ptr<Client>& c, const Msg& m);
  void procLoop(std::shared_ptr<Client> c);

  // Requests.
  void open(const std::shared_ptr<Client>& c, const Msg& m);
  void closeChannel(const std::shared_ptr<Client>& c, const Msg& m);
  void resize(const std::shared_ptr<Client>& c, const Msg& m);
  void kill(const std::shared_ptr<Client>& c, const Msg& m);
  json::Value listSessions();
  void shutdown(const std::shared_ptr<Client>& c, const Msg& m);
  void exec(const std::shared_ptr<Client>& c, const Msg& m);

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
