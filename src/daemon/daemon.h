// The daemon: its sessions by key, the one attached client, and the lifecycle
// that serves connections until it stops.
//
// Lock order: tailMu, then mu, then a session's lock, then a connection's
// queue lock. mu is held only briefly and never across a socket write (every
// send only queues); the one exception is an upgrade, which holds it from the
// first session pause to the exec or the end of its rollback.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/doorbell.h"
#include "base/error.h"
#include "base/event.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/timers.h"
#include "daemon/config.h"
#include "daemon/keeper.h"
#include "daemon/loginpath.h"
#include "daemon/msg.h"
#include "daemon/requests.h"
#include "hooks/store.h"
#include "os/bufreader.h"
#include "session/session.h"

namespace dudave::daemon {

class Conn;
struct Client;
struct Attachment;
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
  Status serve(UniqueFd listener);
  // Ends the daemon; any thread, any number of times.
  void stop();
  // A forced stop, as for a polite signal: every live session is killed
  // (its shell gets its hang-up), then Stop.
  void forceStop();

  const Config& config() const { return cfg_; }

 private:
  explicit Daemon(Config cfg);

  void idleLoop();
  // Waits until `until`, the daemon's end (true) or a client's attaching.
  bool idleTick(Clock::TimePoint until);
  // Waits until a client's stop or the daemon's end; true for the client's.
  // False at once when either cannot be waited on, and when a clock moved
  // by hand moves.
  bool waitGone(const Event& clientStop);
  // The next connection of the non-blocking listener: an empty descriptor
  // when there is none yet, or while an upgrade holds accepting (it waits
  // until the hold is released or the daemon stops).
  Result<UniqueFd> acceptOne(int listener);
  // An upgrade stops accepting before it pauses anything: a connection
  // made meanwhile waits in the listener's backlog for the new program, or
  // for this one after a rollback, instead of being taken here and cut by
  // the exec without a word. Called under mu_.
  void holdAcceptingLocked() REQUIRES(mu_) EXCLUDES(acceptMu_);
  void releaseAcceptingLocked() REQUIRES(mu_) EXCLUDES(acceptMu_);
  // The handshake, then the role's server, on the connection's own thread.
  void handle(UniqueFd sock);
  // The hello roles; their table is in daemon.cpp. A server owns the
  // connection from the hello on and returns when it is over.
  using RoleServer = void (Daemon::*)(const std::shared_ptr<Conn>&, os::BufReader&, const Msg& hello);
  struct Role {
    std::string_view name;
    RoleServer serve;
  };
  static const Role Roles[];

  // Client link (client.cpp).
  void serveClient(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello);
  void dropClientLocked(const std::shared_ptr<Client>& c) REQUIRES(mu_);
  void request(const std::shared_ptr<Client>& c, const Msg& m, std::string_view payload);
  bool isCurrent(const std::shared_ptr<Client>& c);
  void procLoop(std::shared_ptr<Client> c);  // procloop.cpp

  // Viewer role (viewer.cpp): a person's terminal, any number of them beside
  // the application's link. It opens, shows, types into, resizes and kills
  // panes, and never replaces the application or another viewer.
  void serveViewer(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello);
  void dropViewerLocked(const std::shared_ptr<Client>& c) REQUIRES(mu_);
  // Whether the application's link shows session `s`.
  bool appShowsLocked(const session::SessionPtr& s) REQUIRES(mu_);
  // Every viewer attachment of session `s`.
  std::vector<std::shared_ptr<Attachment>> viewerPanesLocked(const session::SessionPtr& s) REQUIRES(mu_);
  // The size rule: a pane's terminal follows the application while it shows
  // the pane, else the viewer that asked last. `a` is the asking link's
  // attachment.
  void resizePane(const std::shared_ptr<Client>& c, const std::shared_ptr<Attachment>& a, uint16_t cols, uint16_t rows);
  // After the application stopped showing `s`: the size the viewers asked
  // for last, if any.
  void viewerSizeLocked(const session::SessionPtr& s) REQUIRES(mu_);
  // Tells the viewers of `s` that it was ended, and by whom, and drops
  // their channels of it.
  void endViewsLocked(const session::SessionPtr& s, const std::shared_ptr<Client>& by) REQUIRES(mu_);

  // Status role (status.cpp): the daemon's version, pid and whether a client
  // is attached, and the requests flagged ReadOnly; nothing else.
  void serveStatus(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello);

  // What the requests of the client link may touch of the daemon
  // (requests.h); their entries and handlers are in requests/.
  friend class Context;

  // The session behind a channel of `c`; null when the channel is gone.
  session::SessionPtr channelSession(const std::shared_ptr<Client>& c, uint32_t channel);
  // listing.cpp; `viewed`: with who shows each session.
  json::Value listSessions(bool viewed = false);
  // The daemon's operations that requests start. Each answers the request
  // `id` of client `c`, which speaks for nobody once replaced.
  // daemon.cpp: stops the daemon; with live sessions only when forced.
  Handled shutdown(const std::shared_ptr<Client>& c, int64_t id, bool force);
  // hooks.cpp: answers itself, before the new tailer's first event.
  Handled subscribeHooks(const std::shared_ptr<Client>& c, int64_t id, const std::map<std::string, int64_t>& offsets,
                         const std::map<std::string, uint64_t>& gens);
  // Halts the running tailer and waits for its thread (hooks.cpp).
  void endTail() EXCLUDES(tailMu_);
  void endTailLocked() REQUIRES(tailMu_);
  // upgrade.cpp: becomes the target program in this process, or rolls back.
  Handled upgrade(const std::shared_ptr<Client>& c, int64_t id, const std::string& path);

  std::vector<session::SessionPtr> aliveSessionsLocked() REQUIRES(mu_);

  // Tool relay (mcp.cpp): one thread per bridge connection; every relayed
  // frame is queued under mu_, so a client sees "mcp.open" of a bridge before
  // its messages and "mcp.close" after them.
  void serveMcp(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello);
  // The key of the first live session whose shell is in `ancestry` (a
  // process, then its parent and so on); "" when none.
  std::string paneOfLocked(const std::vector<int>& ancestry) REQUIRES(mu_);
  // The application's message `data` to bridge number `bridge`.
  Handled answerBridge(const std::shared_ptr<Client>& c, uint32_t bridge, const std::string& data);
  // Queues "mcp.open" of every registered bridge on a newly attached client.
  void announceBridgesLocked(Client& c) REQUIRES(mu_);
  // Closes every bridge connection; their threads then unregister them.
  void closeBridgesLocked() REQUIRES(mu_);
  // Answers, with an error, every request relayed to the client that is
  // going: nobody else will answer them.
  void failRelayedLocked() REQUIRES(mu_);

  // URL opening (open.cpp): the "open" role and the browser shim that every
  // new session finds first on its PATH and in BROWSER.
  void serveOpen(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello);
  // The environment a new session is started with: `requested` plus BROWSER
  // and PATH for the shim. Called without mu_: it reads and may write the
  // shim, files in the user's home that a peer can make slow. Two calls at
  // once are safe, as each writes its own temporary file and renames it.
  std::map<std::string, std::string> sessionEnv(const std::map<std::string, std::string>& requested);
  // The shim's path once it is in place with the right content; "" when it
  // cannot be, or when its directory is not ours alone.
  std::string ensureOpenShim();
  // A URL for the viewers of the pane whose processes include `ancestry`.
  void showUrlLocked(const std::vector<int>& ancestry, const std::string& url) REQUIRES(mu_);

  // The keeper holds a new session's master and ring from now on, so that
  // the shell and its output outlive this process; forget lets them go.
  // Under mu_ both only queue their record, with copies of the descriptors
  // (the session may close its own before the record goes); whoever queued
  // one sends the queue once mu_ is released (sendToKeeper).
  void keepLocked(const session::SessionPtr& s) REQUIRES(mu_);
  void forgetLocked(const session::SessionPtr& s) REQUIRES(mu_);
  // Sends the queued records on the keeper's private link, in the order
  // they were queued: one sender at a time, and a call while another sends
  // leaves its records to that one, which sends them before it returns. So
  // no Forget overtakes its Keep, and no lock is held across the write.
  void sendToKeeper() EXCLUDES(keeperMu_);
  // Before an upgrade's exec, which would drop them: what is still queued
  // goes now, after any send under way.
  void flushToKeeperLocked() REQUIRES(mu_) EXCLUDES(keeperMu_);
  // Sends until the queue is empty, keeperMu_ released around each send;
  // the caller holds `lk` on keeperMu_ and is the one sender.
  void drainToKeeper(std::unique_lock<Mutex>& lk) REQUIRES(keeperMu_);

  // Session exits.
  void onExit(const session::SessionPtr& s);
  void expire(const session::SessionPtr& s);
  session::OnExit exitCallback();

  const Config cfg_;
  Event done_;
  // Rung when a client attaches: the idle loop, which has nothing to count
  // while one is, then waits for its going at once rather than at the end
  // of its tick, a wake-up in the middle of the attached quiet.
  Doorbell attached_;

  Mutex tailMu_;
  Mutex mu_ ACQUIRED_AFTER(tailMu_);
  std::map<std::string, session::SessionPtr> sessions_ GUARDED_BY(mu_);
  std::shared_ptr<Client> client_ GUARDED_BY(mu_);
  // The viewers' links (viewer.cpp).
  std::set<std::shared_ptr<Client>> viewers_ GUARDED_BY(mu_);
  uint64_t viewerResizes_ GUARDED_BY(mu_) = 0;
  // Sessions a viewer killed while the application showed them: their exit
  // is reported to it all the same.
  std::set<session::SessionPtr> exitForApp_ GUARDED_BY(mu_);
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
  std::map<uint32_t, McpConn> mcps_ GUARDED_BY(mu_);
  uint32_t nextMcp_ GUARDED_BY(mu_) = 0;
  // The one hook tailer of the whole daemon; set under mu, replaced only
  // under tailMu.
  std::shared_ptr<TailRun> tail_ GUARDED_BY(mu_);
  // Generations outlive every tailer, and the daemon too: they are on disk.
  std::shared_ptr<hooks::Store> hooks_;
  int listener_ GUARDED_BY(mu_) = -1;
  // The accept loop's gate; taken after mu_ (by an upgrade), never before.
  Mutex acceptMu_ ACQUIRED_AFTER(mu_);
  CondVar acceptCv_;
  bool acceptHeld_ GUARDED_BY(acceptMu_) = false;

  // Records for the keeper not sent yet; taken under mu_ or alone.
  struct KeeperRecord {
    KeeperMsg msg;
    UniqueFd master, ring;
  };
  Mutex keeperMu_ ACQUIRED_AFTER(acceptMu_);
  CondVar keeperSent_;
  std::deque<KeeperRecord> toKeeper_ GUARDED_BY(keeperMu_);
  bool keeperSending_ GUARDED_BY(keeperMu_) = false;

  PathCache paths_;
  Timers timers_;
};

}  // namespace dudave::daemon
