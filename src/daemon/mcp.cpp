// The tool relay: each agent's bridge (`dudave mcp`) gets a number and a
// pane; its messages go to the attached client tagged with that number, the
// client's answers come back by "mcp.reply", and while nobody is attached the
// daemon answers requests itself so that the agent is not left waiting.
#include <unordered_map>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "procwatch/procinfo.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveMCP(const std::shared_ptr<Conn>& conn, sys::BufReader& reader, const Msg& hello) {
  // /proc is read before mu_ is taken.
  const int pid = procwatch::PeerPid(conn->fd());
  const std::vector<int> ancestry = pid > 0 ? procwatch::Ancestors(pid) : std::vector<int>{};
  uint32_t n;
  {
    std::lock_guard lk(mu_);
    // Where the bridge runs beats what its environment claims: an agent
    // started in one pane may carry another pane's KELMO_PANE.
    std::string pane = paneOfLocked(ancestry);
    if (pane.empty()) pane = hello.Pane;
    // 0 is no bridge; after a wrap a number still in use is skipped.
    do n = ++nextMCP_;
    while (n == 0 || mcps_.contains(n));
    mcps_[n] = mcpConn{conn, pane};
    conn->sendFrame(res(hello.ID, json::object({{"conn", n}})));
    if (client_) client_->sendFrame(ev("mcp.open", json::object({{"conn", n}, {"pane", pane}})));
  }

  readMsgs(reader, [&](const Msg& m) {
    if (m.Ev != "mcp") return;
    std::lock_guard lk(mu_);
    if (client_) {
      client_->sendFrame(ev("mcp", json::object({{"conn", n}, {"data", m.Data}})));
    } else if (auto answer = notConnectedReply(m.Data)) {
      // A bridge that floods requests and reads no answers runs into its
      // own queue's limit and is cut off.
      conn->sendFrame(ev("mcp", json::object({{"data", *answer}})));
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
    if (s->exitState().alive) byPid.emplace(s->Pid, &key);
  for (int pid : ancestry)
    if (auto it = byPid.find(pid); it != byPid.end()) return *it->second;
  return "";
}

Daemon::Handled Daemon::mcpReply(const std::shared_ptr<Client>&, const Msg& m) {
  std::shared_ptr<Conn> bridge;
  {
    std::lock_guard lk(mu_);
    auto it = mcps_.find(m.Conn);
    if (it == mcps_.end()) return Reply::fail("enoent");
    bridge = it->second.conn;
  }
  bridge->sendFrame(ev("mcp", json::object({{"data", m.Data}})));
  return Reply::ok();
}

void Daemon::announceBridgesLocked(Client& c) {
  for (auto& [n, b] : mcps_) c.sendFrame(ev("mcp.open", json::object({{"conn", n}, {"pane", b.pane}})));
}

void Daemon::closeBridgesLocked() {
  for (auto& [n, b] : mcps_) b.conn->close();
}

}  // namespace dudave::daemon
