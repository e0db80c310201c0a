/*
 * Resolves an op to its entry and carries out what that entry's handler asks of the daemon. The
 * caller looks the op up with findRequest and calls the entry's run with a Context, whose methods
 * here forward to the Daemon, adding the asking client or the request's id where the daemon needs
 * them. One macro list yields both the declarations and the pointer array, so the two cannot drift
 * apart. Methods ending in Locked need mu() held by the caller.
 */
#include "daemon/requests.h"

#include "daemon/client.h"
#include "daemon/conn.h"
#include "daemon/daemon.h"

namespace dudave::daemon {

namespace requests {

// The dispatch table: one line per request, naming the entry its file under
// requests/ defines. The client link serves every entry; the status role
// those flagged ReadOnly.
#define DUDAVE_REQUESTS(X) \
  X(Open)                  \
  X(Close)                 \
  X(Resize)                \
  X(Kill)                  \
  X(Sessions)              \
  X(Shutdown)              \
  X(Exec)                  \
  X(FsList)                \
  X(FsStat)                \
  X(FsRead)                \
  X(FsWrite)               \
  X(McpReply)              \
  X(HooksSubscribe)        \
  X(Upgrade)

// Each entry is defined in another source file, so a name listed here without a definition fails
// at link time.
#define DUDAVE_DECLARE(name) extern const Request name;
DUDAVE_REQUESTS(DUDAVE_DECLARE)
#undef DUDAVE_DECLARE

namespace {
#define DUDAVE_POINT(name) &name,
const Request* const All[] = {DUDAVE_REQUESTS(DUDAVE_POINT)};
#undef DUDAVE_POINT
}  // namespace

#undef DUDAVE_REQUESTS

}  // namespace requests

// Scans the list in order for an exact, case-sensitive match: "kill" is found at the fourth entry,
// after open, close and resize.
const Request* findRequest(std::string_view op) {
  for (const Request* r : requests::All)
    if (r->op == op) return r;
  return nullptr;
}

std::span<const Request* const> allRequests() { return requests::All; }

const Config& Context::config() const { return d_->cfg_; }

void Context::send(wire::Bytes frame) const { conn_->sendFrame(std::move(frame)); }

Mutex& Context::mu() const { return d_->mu_; }

// The caller holds mu(); the analysis cannot name the daemon's lock through
// the context, which only the daemon's friends can see into.
bool Context::currentLocked() const NO_THREAD_SAFETY_ANALYSIS {
  // A status request has no client, so it is never current.
  if (!client_) return false;
  // Viewers can be many and are looked up in a set; the application is one, so a replaced link
  // fails the pointer comparison.
  return client_->viewer ? d_->viewers_.contains(client_) : d_->client_ == client_;
}

void Context::resizePane(const std::shared_ptr<Attachment>& a, uint16_t cols, uint16_t rows) const {
  d_->resizePane(client_, a, cols, rows);
}

void Context::appLeftLocked(const session::SessionPtr& s) const NO_THREAD_SAFETY_ANALYSIS {
  // Nothing changes when a viewer leaves, or while the application still shows the session.
  if (!client_->viewer && !d_->appShowsLocked(s)) d_->viewerSizeLocked(s);
}

void Context::endViewsLocked(const session::SessionPtr& s) const NO_THREAD_SAFETY_ANALYSIS {
  d_->endViewsLocked(s, client_);
}

std::map<std::string, session::SessionPtr>& Context::sessionsLocked() const NO_THREAD_SAFETY_ANALYSIS {
  return d_->sessions_;
}

session::SessionPtr Context::channelSession(uint32_t channel) const { return d_->channelSession(client_, channel); }

std::map<std::string, std::string> Context::sessionEnv(const std::map<std::string, std::string>& requested) const {
  return d_->sessionEnv(requested);
}

session::OnExit Context::exitCallback() const { return d_->exitCallback(); }

void Context::keepLocked(const session::SessionPtr& s) const NO_THREAD_SAFETY_ANALYSIS { d_->keepLocked(s); }

void Context::forgetLocked(const session::SessionPtr& s) const NO_THREAD_SAFETY_ANALYSIS { d_->forgetLocked(s); }

void Context::sendToKeeper() const { d_->sendToKeeper(); }

// True for the status role, which has no client, and for viewers; false for the application.
json::Value Context::listSessions() const { return d_->listSessions(!client_ || client_->viewer); }

std::string Context::loginPath() const { return d_->paths_.get(); }

Handled Context::shutdown(bool force) const { return d_->shutdown(client_, id_, force); }

Handled Context::upgrade(const std::string& path) const { return d_->upgrade(client_, id_, path); }

Handled Context::subscribeHooks(const std::map<std::string, int64_t>& offsets,
                                const std::map<std::string, uint64_t>& gens) const {
  return d_->subscribeHooks(client_, id_, offsets, gens);
}

Handled Context::answerBridge(uint32_t bridge, const std::string& data) const {
  return d_->answerBridge(client_, bridge, data);
}

}  // namespace dudave::daemon
