// The requests of the client link. Each op is one entry in a file of its own
// under requests/: its name, its flags, its arguments (a record decoded from
// the request's payload with the protocol's rules) and its handler, a free
// function over a Context. The list of entries in requests.cpp is the whole
// dispatch table: the client link and the status role both look ops up there.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "daemon/config.h"
#include "daemon/msg.h"
#include "json/json.h"
#include "session/session.h"

namespace dudave::daemon {

class Conn;
class Daemon;
struct Client;
struct Attachment;

// A handler's outcome: the reply, or nothing when it answers by itself
// (under a session's lock, or not at all when its link was replaced).
using Handled = std::optional<Reply>;

// What a handler may touch of the daemon: the link that asked (and the
// reply path to it), the session registry and the lock that guards it, the
// configuration, and the daemon's own operations that a request starts. A
// Context is cheap to copy and keeps the daemon alive, so a handler may take
// it to a thread of its own.
class Context {
 public:
  Context(std::shared_ptr<Daemon> d, std::shared_ptr<Conn> conn, std::shared_ptr<Client> client, int64_t id)
      : d_(std::move(d)), conn_(std::move(conn)), client_(std::move(client)), id_(id) {}

  // The request's id, which its reply carries.
  int64_t id() const { return id_; }
  const Config& config() const;
  // The connection the request came on, and the client link it belongs to;
  // no client for a request of the status role.
  const std::shared_ptr<Conn>& conn() const { return conn_; }
  const std::shared_ptr<Client>& client() const { return client_; }
  // Queues a finished frame on the request's connection.
  void send(wire::Bytes frame) const;

  // The daemon's mu: it guards the session registry, the current client and
  // every client's channels.
  Mutex& mu() const;
  // Whether the asking link is still the attached client, or a viewer that
  // is still connected; under mu.
  bool currentLocked() const;
  // Sessions by key; under mu.
  std::map<std::string, session::SessionPtr>& sessionsLocked() const;
  // The session behind a channel of the asking client; null when the
  // channel is gone. Takes mu.
  session::SessionPtr channelSession(uint32_t channel) const;
  // A pane's new size under the size rule: the application's while it
  // shows the pane, else the last viewer's to ask (viewer.cpp).
  void resizePane(const std::shared_ptr<Attachment>& a, uint16_t cols, uint16_t rows) const;
  // Under mu, after the application closed its pane of `s`: the viewers'
  // size, if any asked for one.
  void appLeftLocked(const session::SessionPtr& s) const;
  // Under mu, when the asking link ends session `s`: its viewers are told
  // who did, and lose their panes of it.
  void endViewsLocked(const session::SessionPtr& s) const;
  // A new session's environment and its exit report; sessionEnv without mu.
  std::map<std::string, std::string> sessionEnv(const std::map<std::string, std::string>& requested) const;
  session::OnExit exitCallback() const;
  // Under mu, a new session into the keeper's hands and a forgotten one out
  // of them: queued, and sent by sendToKeeper once mu is released.
  void keepLocked(const session::SessionPtr& s) const;
  void forgetLocked(const session::SessionPtr& s) const;
  void sendToKeeper() const;
  // Every registered session, live or exited, as "sessions" lists them.
  // For a person's command (the status and viewer roles) each also says
  // who shows it; the application's listing stays as it always was.
  json::Value listSessions() const;
  // The user's login PATH, probed once and cached.
  std::string loginPath() const;

  // Operations of the daemon's own that requests start (each in the file of
  // its subsystem): stopping, the live upgrade, the hook feed and answers
  // to the tool bridges.
  Handled shutdown(bool force) const;
  Handled upgrade(const std::string& path) const;
  Handled subscribeHooks(const std::map<std::string, int64_t>& offsets,
                         const std::map<std::string, uint64_t>& gens) const;
  Handled answerBridge(uint32_t bridge, const std::string& data) const;

 private:
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Client> client_;
  int64_t id_;
};

// What sets a request apart.
enum RequestFlag : unsigned {
  // Changes nothing, touches no client link and starts no process: the
  // status role serves it too, to anyone, at any time.
  ReadOnly = 1u << 0,
  // Blocks until its work is done (a command's run): the handler runs on a
  // thread of its own so that its link keeps reading, and its reply is sent
  // from there.
  OwnThread = 1u << 1,
  // A person's terminal (the viewer role) may ask it too: it acts on the
  // asking link's own panes, or on a session as a whole.
  ForViewers = 1u << 2,
};

struct Request {
  std::string_view op;
  unsigned flags = 0;
  // Decodes the arguments from the payload and runs the handler, sending its
  // reply. Fails, having done nothing, when the arguments do not decode: such
  // a frame is skipped, like any other that cannot be read.
  Status (*run)(const Context& ctx, std::string_view payload) = nullptr;
  // Only decodes the arguments.
  Status (*check)(std::string_view payload) = nullptr;
};

// How an entry decodes and runs: `Args` is the request's arguments, read by
// the field table `Fields`; `Handle` is its handler.
template <class Args, const auto& Fields, Handled (*Handle)(const Context&, const Args&)>
struct RequestOf {
  static Status decode(std::string_view payload, Args& a) {
    return json::decodeRecord<Args>(payload, std::span<const json::Field<Args>>(Fields), "a message", a);
  }
  static Status check(std::string_view payload) {
    Args a;
    return decode(payload, a);
  }
  static Status run(const Context& ctx, std::string_view payload) {
    Args a;
    if (auto st = decode(payload, a); !st) return st;
    if (auto reply = Handle(ctx, a)) ctx.send(replyFrame(ctx.id(), *reply));
    return {};
  }
  static Status runOnOwnThread(const Context& ctx, std::string_view payload) {
    Args a;
    if (auto st = decode(payload, a); !st) return st;
    auto started = startDetached([ctx, a = std::move(a)] {
      if (auto reply = Handle(ctx, a)) ctx.send(replyFrame(ctx.id(), *reply));
    });
    if (!started) ctx.send(replyFrame(ctx.id(), Reply::fail(started.error().text)));
    return {};
  }
};

// The entry of a request with arguments.
template <class Args, const auto& Fields, Handled (*Handle)(const Context&, const Args&)>
constexpr Request request(std::string_view op, unsigned flags = 0) {
  using R = RequestOf<Args, Fields, Handle>;
  return {op, flags, (flags & OwnThread) ? &R::runOnOwnThread : &R::run, &R::check};
}

// A request without arguments still has its payload read as an object:
// every key is ignored.
struct NoArgs {};
inline constexpr std::array<json::Field<NoArgs>, 0> NoFields{};
template <Handled (*Handle)(const Context&)>
Handled withoutArgs(const Context& ctx, const NoArgs&) {
  return Handle(ctx);
}

// The entry of a request without arguments.
template <Handled (*Handle)(const Context&)>
constexpr Request request(std::string_view op, unsigned flags = 0) {
  return request<NoArgs, NoFields, &withoutArgs<Handle>>(op, flags);
}

// The entry of `op`, or null when no request has that name.
const Request* findRequest(std::string_view op);
// Every entry, in the list's order.
std::span<const Request* const> allRequests();

}  // namespace dudave::daemon
