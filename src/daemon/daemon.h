// The daemon: its sessions by key, the one attached client, and the lifecycle
// that serves connections until it stops.
//
// Lock order: tailMu, then mu, then a session's lock, then a connection's
// queue lock. mu is held only briefly and never across a socket write (every
// send only queues); the one exception is an upgrade, which holds it from the
// first session pause to the exec or the end of its rollback.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "daemon/config.h"
#include "daemon/hostinfo.h"
#include "daemon/msg.h"
#include "hooks/store.h"
#include "session/session.h"
#include "sys/bufreader.h"
#include "sys/error.h"
#include "sys/event.h"
#include "sys/fd.h"
#include "sys/timers.h"

namespace dudave::daemon {

class Conn;
struct Client;
struct UpgradeState;
struct TailRun;

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Stores the configuration; starts nothing.
  static std::shared_ptr<Daemon> New(Config cfg);
  // A daemon like New's with what an upgrade handed over: the sessions,
  // restored with their descriptors (owned by the sessions from here on;
  // those that had exited expire one ExitKeep from now), the bridge
  // numbers, which go on from the old program's, and its commands still
  // running, which are reaped here. The first hello takes its login PATH
  // from `early` when given. upgrade.cpp.
  static std::shared_ptr<Daemon> resume(UpgradeState st, Config cfg, std::unique_ptr<EarlyPath> early = nullptr);
  ~Daemon();

  // Serves connections on the listening socket until Stop; returns no error
  // after Stop, otherwise the error that ended accepting.
  Status serve(sys::UniqueFd listener);
  // Ends the daemon; any thread, any number of times.
  void stop();
  // A forced stop, as for a polite signal: every live session is killed
  // (its shell gets its hang-up), then Stop.
  void forceStop();

  const Config& config() const { return cfg_; }

  // Replaces the step that pauses each session in an upgrade. Tests use it to
  // make one pause fail, which no real session can be made to do on demand.
  void setPauseStep(std::function<Status(session::Session&)> step) { pauseStep = std::move(step); }

 private:
  explicit Daemon(Config cfg);

  void idleLoop();
  // The next connection of the non-blocking listener: an empty descriptor
  // when there is none yet, or while an upgrade holds accepting (it waits
  // until the hold is released or the daemon stops).
  Result<sys::UniqueFd> acceptOne(int listener);
  // An upgrade stops accepting before it pauses anything: a connection
  // made meanwhile waits in the listener's backlog for the new program, or
  // for this one after a rollback, instead of being taken here and cut by
  // the exec without a word. Called under mu_.
  void holdAcceptingLocked();
  void releaseAcceptingLocked();
  // The handshake, then the role's server, on the connection's own thread.
  void handle(sys::UniqueFd sock);
  // The hello roles; their table is in daemon.cpp. A server owns the
  // connection from the hello on and returns when it is over.
  using RoleServer = void (Daemon::*)(const std::shared_ptr<Conn>&, sys::BufReader&, const Msg& hello);
  struct Role {
    std::string_view name;
    RoleServer serve;
  };
  static const Role Roles[];

  // Client link (client.cpp).
  void serveClient(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);
  void dropClientLocked(const std::shared_ptr<Client>& c);
  void request(const std::shared_ptr<Client>& c, const Msg& m);
  bool isCurrent(const std::shared_ptr<Client>& c);
  void procLoop(std::shared_ptr<Client> c);  // procloop.cpp

  // Status role (status.cpp): the daemon's version, pid and whether a client
  // is attached, and the session listing; nothing else.
  void serveStatus(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);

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
  static const Request Requests[];
  // A request answered by a function of the message alone.
  template <Reply (*F)(const Msg&)>
  Handled plain(const std::shared_ptr<Client>&, const Msg& m) {
    return F(m);
  }

  // channels.cpp
  // The session behind a channel of `c`; null when the channel is gone.
  session::SessionPtr channelSession(const std::shared_ptr<Client>& c, uint32_t channel);
  Handled openPane(const std::shared_ptr<Client>& c, const Msg& m);
  Handled closeChannel(const std::shared_ptr<Client>& c, const Msg& m);
  Handled resize(const std::shared_ptr<Client>& c, const Msg& m);
  Handled kill(const std::shared_ptr<Client>& c, const Msg& m);
  // listing.cpp
  Handled sessions(const std::shared_ptr<Client>& c, const Msg& m);
  json::Value listSessions();
  // daemon.cpp
  Handled shutdown(const std::shared_ptr<Client>& c, const Msg& m);
  // client.cpp, running exec.cpp's runExec on a thread of its own
  Handled exec(const std::shared_ptr<Client>& c, const Msg& m);
  // fsops.cpp: fsList, fsStat, fsRead, fsWrite through plain<>.
  // hooks.cpp: answers itself, before the new tailer's first event.
  Handled subscribeHooks(const std::shared_ptr<Client>& c, const Msg& m);
  // Halts the running tailer and waits for its thread (hooks.cpp); the
  // Locked form's caller holds tailMu.
  void endTail();
  void endTailLocked();
  // upgrade.cpp: becomes the target program in this process, or rolls back.
  Handled upgrade(const std::shared_ptr<Client>& c, const Msg& m);

  std::vector<session::SessionPtr> aliveSessionsLocked();

  // Tool relay (mcp.cpp): one thread per bridge connection; every relayed
  // frame is queued under mu_, so a client sees "mcp.open" of a bridge before
  // its messages and "mcp.close" after them.
  void serveMCP(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);
  // The key of the first live session whose shell is in `ancestry` (a
  // process, then its parent and so on); "" when none.
  std::string paneOfLocked(const std::vector<int>& ancestry);
  Handled mcpReply(const std::shared_ptr<Client>& c, const Msg& m);
  // Queues "mcp.open" of every registered bridge on a newly attached client.
  void announceBridgesLocked(Client& c);
  // Closes every bridge connection; their threads then unregister them.
  void closeBridgesLocked();
  // Answers, with an error, every request relayed to the client that is
  // going: nobody else will answer them.
  void failRelayedLocked();

  // URL opening (open.cpp): the "open" role and the browser shim that every
  // new session finds first on its PATH and in BROWSER.
  void serveOpen(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello);
  // The environment a new session is started with: `requested` plus BROWSER
  // and PATH for the shim. Called without mu_: it reads and may write the
  // shim, files in the user's home that a peer can make slow. Two calls at
  // once are safe, as each writes its own temporary file and renames it.
  std::map<std::string, std::string> sessionEnv(const std::map<std::string, std::string>& requested);
  // The shim's path once it is in place with the right content; "" when it
  // cannot be, or when its directory is not ours alone.
  std::string ensureOpenShim();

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
  // Registered tool bridges by number (mcp.cpp). Numbers start at 1 and are
  // not reused within the process, nor after an upgrade (Resume goes on
  // from the old program's last one).
  struct McpConn {
    std::shared_ptr<Conn> conn;
    std::string pane;
    // Ids (the agent's own text) of the requests relayed to the client and
    // not answered yet, and what they hold, which is bounded.
    std::unordered_set<std::string> pending;
    size_t pendingBytes = 0;
  };
  std::map<uint32_t, McpConn> mcps_;
  uint32_t nextMCP_ = 0;
  // The one hook tailer of the whole daemon; set under mu, replaced only
  // under tailMu.
  std::shared_ptr<TailRun> tail_;
  // Generations outlive every tailer, and the daemon too: they are on disk.
  std::shared_ptr<hooks::Store> hooks_;
  int listener_ = -1;
  // The accept loop's gate; taken after mu_ (by an upgrade), never before.
  std::mutex acceptMu_;
  std::condition_variable acceptCv_;
  bool acceptHeld_ = false;

  PathCache paths_;
  std::function<Status(session::Session&)> pauseStep = [](session::Session& s) { return s.pause(); };
  sys::Timers timers_;
};

}  // namespace dudave::daemon
