// The tool relay: each agent's bridge (`dudave mcp`) gets a number and a
// pane; its messages go to the attached client tagged with that number, the
// client's answers come back by "mcp.reply", and while nobody is attached the
// daemon answers requests itself so that the agent is not left waiting.
#include <unordered_map>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "json/rpc.h"
#include "procwatch/procinfo.h"
#include "wire/wire.h"

namespace dudave::daemon {

namespace {

constexpr const char* AppGone = "Kelmo disconnected \u2014 please retry";
constexpr const char* AnswerTooLarge = "Kelmo's answer is too large to relay";
constexpr const char* TooManyInFlight = "Kelmo has too many requests in flight";
constexpr const char* MessageTooLarge = "Kelmo cannot take a message this large";

// What one bridge may have in flight towards the client: the ids it must
// answer when the client goes, each with its entry's overhead. An agent
// that keeps asking an application that never answers is refused, not
// remembered without end.
constexpr size_t MaxPendingBytes = wire::MaxFrame;
constexpr size_t PendingEntryBytes = 64;

wire::Bytes toBridge(std::string_view data) { return ev("mcp", json::object({{"data", std::string(data)}})); }

}  // namespace

void Daemon::serveMcp(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello) {
  // /proc is read before mu_ is taken.
  const int pid = procwatch::peerPid(conn->fd());
  const std::vector<int> ancestry = pid > 0 ? procwatch::ancestors(pid) : std::vector<int>{};
  uint32_t n;
  {
    std::lock_guard lk(mu_);
    // Where the bridge runs beats what its environment claims: an agent
    // started in one pane may carry another pane's KELMO_PANE.
    std::string pane = paneOfLocked(ancestry);
    if (pane.empty()) pane = hello.pane;
    // 0 is no bridge; after a wrap a number still in use is skipped.
    do n = ++nextMcp_;
    while (n == 0 || mcps_.contains(n));
    McpConn& b = mcps_[n];
    b.conn = conn;
    b.pane = pane;
    conn->sendFrame(res(hello.id, json::object({{"conn", n}})));
    if (client_) client_->sendFrame(ev("mcp.open", json::object({{"conn", n}, {"pane", pane}})));
  }

  readMsgs(reader, [&](const Msg& m) {
    if (m.ev != "mcp") return;
    // Read and built before the lock: a message may be megabytes, and its
    // escaping can make the event several times larger.
    const auto rpc = json::rpcID(m.data);
    auto event = ev("mcp", json::object({{"conn", n}, {"data", m.data}}));
    // An event larger than half the client's live queue would cut the
    // application's whole link, panes included: the agent hears why instead.
    const bool fits = static_cast<int64_t>(event.size()) <= cfg_.maxQueueBytes / 2;
    std::lock_guard lk(mu_);
    if (client_) {
      if (!fits) {
        if (rpc.isRequest()) conn->sendFrame(toBridge(json::rpcError(*rpc.id, MessageTooLarge)));
        return;
      }
      if (rpc.isRequest()) {
        auto& b = mcps_[n];
        const size_t cost = rpc.id->size() + PendingEntryBytes;
        if (!b.pending.contains(*rpc.id)) {
          if (b.pendingBytes + cost > MaxPendingBytes) {
            conn->sendFrame(toBridge(json::rpcError(*rpc.id, TooManyInFlight)));
            return;
          }
          b.pending.insert(*rpc.id);
          b.pendingBytes += cost;
        }
      }
      client_->sendFrame(std::move(event));
    } else if (auto answer = notConnectedReply(rpc)) {
      // A bridge that floods requests and reads no answers runs into its
      // own queue's limit and is cut off.
      conn->sendFrame(toBridge(*answer));
    }
  });

  {
    std::lock_guard lk(mu_);
    mcps_.erase(n);
    if (client_) client_->sendFrame(ev("mcp.close", json::object({{"conn", n}})));
  }
  conn->close();
}

std::string Daemon::paneOfLocked(const std::vector<int>& ancestry) {
  if (ancestry.empty()) return "";
  // Exited sessions that wait for their report do not count: their pid may
  // already belong to someone else.
  std::unordered_map<int, const std::string*> byPid;
  for (auto& [key, s] : sessions_)
    if (s->exitState().alive) byPid.emplace(s->pid, &key);
  for (int pid : ancestry)
    if (auto it = byPid.find(pid); it != byPid.end()) return *it->second;
  return "";
}

Handled Daemon::answerBridge(const std::shared_ptr<Client>& c, uint32_t bridge, const std::string& data) {
  // Built and read before the lock: an answer may be megabytes, and its
  // escapes (six bytes for a "<") may make the frame larger than the
  // request that carried it.
  auto frame = toBridge(data);
  const bool fits = frame.size() - 4 <= wire::MaxFrame;
  const auto rpc = json::rpcID(data);
  std::lock_guard lk(mu_);
  // The requests of a replaced link were answered when it went; a late
  // answer of its own would be a second one.
  if (client_ != c) return std::nullopt;
  auto it = mcps_.find(bridge);
  if (it == mcps_.end()) return Reply::fail("enoent");
  auto& b = it->second;
  bool answers = false;
  if (rpc.isResponse() && b.pending.erase(*rpc.id)) {
    b.pendingBytes -= rpc.id->size() + PendingEntryBytes;
    answers = true;
  }
  if (!fits) {
    // A bridge refuses a frame over the limit and drops its link, and every
    // request in flight on it with it. The agent hears instead that the
    // answer could not come; the application hears "efbig".
    if (answers) b.conn->sendFrame(toBridge(json::rpcError(*rpc.id, AnswerTooLarge)));
    return Reply::fail("efbig");
  }
  b.conn->sendFrame(std::move(frame));
  return Reply::ok();
}

void Daemon::failRelayedLocked() {
  for (auto& [n, b] : mcps_) {
    for (auto& id : b.pending) b.conn->sendFrame(toBridge(json::rpcError(id, AppGone)));
    b.pending.clear();
    b.pendingBytes = 0;
  }
}

void Daemon::announceBridgesLocked(Client& c) {
  for (auto& [n, b] : mcps_) c.sendFrame(ev("mcp.open", json::object({{"conn", n}, {"pane", b.pane}})));
}

void Daemon::closeBridgesLocked() {
  for (auto& [n, b] : mcps_) b.conn->close();
}

}  // namespace dudave::daemon
