// Pane channels: open (find or start, attach, replay), close, resize, kill.
#include <algorithm>
#include <map>
#include <optional>

#include "daemon/client.h"
#include "daemon/daemon.h"
#include "session/ring.h"
#include "wire/wire.h"

namespace dudave::daemon {

namespace {

// Replay goes out in data frames of at most this many bytes.
constexpr size_t ReplayPiece = 1 << 20;
// The most queue room one replay takes: a whole ring and its frames' heads.
constexpr int64_t ReplayRoom = session::RingSize + (session::RingSize / ReplayPiece + 1) * 9;

}  // namespace

Daemon::Handled Daemon::openPane(const std::shared_ptr<Client>& c, const Msg& m) {
  // Replay is queued whole under the session's lock; this link's reader
  // waits here, outside every lock, until a whole one fits in the backlog,
  // so that restoring many full panes over a slow link is paced rather than
  // cut off. A link that ends meanwhile gets no reply.
  if (!c->conn->waitReplayRoom(ReplayRoom)) return std::nullopt;
  // A new session's environment is made with mu released: the shim is a
  // file in the user's home, and reading or writing it under mu would let
  // whatever stands at its path stall every pane and hello. A reopen of a
  // running session needs none of it.
  std::optional<std::map<std::string, std::string>> env;
  // Held through Attach (mu before the session's lock, as everywhere): a
  // replacement, which takes mu, then comes either before this open, which
  // is dropped, or after the attach, which its drop undoes. A replaced link
  // can never take a pane's output from the client that replaced it.
  std::unique_lock lk(mu_);
  for (;;) {
    // Replaced while it waited: the pane's output stays with the new client.
    if (client_ != c) return std::nullopt;
    if (env || sessions_.contains(m.key)) break;
    lk.unlock();
    env = sessionEnv(m.env);
    lk.lock();
  }
  session::SessionPtr s;
  bool created = false;
  std::shared_ptr<Attachment> a;
  auto it = sessions_.find(m.key);
  if (it != sessions_.end()) {
    s = it->second;
  } else {
    // Started under mu, so two opens of one new key cannot both start it.
    auto r = session::Session::start(m.key, m.cwd, m.cols, m.rows, std::move(*env), exitCallback());
    if (!r) return Reply::fail(r.error().text);
    s = *r;
    sessions_[m.key] = s;
    created = true;
  }
  std::erase_if(c->chans, [&](auto& e) { return e.second->s == s; });
  a = std::make_shared<Attachment>(Attachment{++c->nextCh, s});
  c->chans[a->ch] = a;

  auto conn = c->conn;
  const uint32_t ch = a->ch;
  // Under the session's lock: the reply, the replay and the new sink, so that
  // no byte is lost or repeated between replay and live output.
  s->attach(a.get(), m.since, [&](std::string data, int64_t from, bool reset) -> session::Sink {
    auto [cols, rows] = s->size();
    json::Value fields = json::object({
        {"channel", ch},
        {"created", created},
        {"pid", s->pid},
        {"replay_from", from},
        {"reset", reset},
        {"replay_to", from + static_cast<int64_t>(data.size())},
        {"cols", cols},
        {"rows", rows},
    });
    conn->sendFrame(res(m.id, fields));
    // Every replay frame is a range of the one replay buffer.
    auto replay = std::make_shared<const std::string>(std::move(data));
    for (size_t off = 0; off < replay->size(); off += ReplayPiece) {
      size_t n = std::min(ReplayPiece, replay->size() - off);
      conn->send(wire::dataHead(ch, n), replay, std::string_view(*replay).substr(off, n), false);
    }
    return [conn, ch](std::string chunk) {
      auto keep = std::make_shared<const std::string>(std::move(chunk));
      conn->send(wire::dataHead(ch, keep->size()), keep, *keep, true);
    };
  });
  lk.unlock();

  auto [alive, code] = s->exitState();
  if (alive) {
    s->resize(m.cols, m.rows);
  } else {
    conn->sendFrame(ev("exit", json::object({{"key", s->key}, {"code", code}})));
  }
  // Answered under the session's lock, ahead of the replay.
  return std::nullopt;
}

Daemon::Handled Daemon::closeChannel(const std::shared_ptr<Client>& c, const Msg& m) {
  {
    std::lock_guard lk(mu_);
    auto it = c->chans.find(m.channel);
    if (it != c->chans.end()) {
      it->second->s->detach(it->second.get());
      c->chans.erase(it);
    }
  }
  return Reply::ok();
}

session::SessionPtr Daemon::channelSession(const std::shared_ptr<Client>& c, uint32_t channel) {
  std::lock_guard lk(mu_);
  // A replaced client has no channels left.
  auto it = c->chans.find(channel);
  return it != c->chans.end() ? it->second->s : nullptr;
}

Daemon::Handled Daemon::resize(const std::shared_ptr<Client>& c, const Msg& m) {
  if (auto s = channelSession(c, m.channel)) s->resize(m.cols, m.rows);
  return Reply::ok();
}

Daemon::Handled Daemon::kill(const std::shared_ptr<Client>& c, const Msg& m) {
  session::SessionPtr s;
  {
    std::lock_guard lk(mu_);
    // A replaced client must not end a session the new one shows.
    if (client_ != c) return std::nullopt;
    auto it = sessions_.find(m.key);
    if (it != sessions_.end()) {
      s = it->second;
      sessions_.erase(it);
      std::erase_if(c->chans, [&](auto& e) { return e.second->s == s; });
    }
  }
  if (s) s->kill();
  return Reply::ok();
}

}  // namespace dudave::daemon
