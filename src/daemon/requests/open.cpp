// "open": a pane channel on the session of a key, started when there is none
// yet; the reply, the replay of what the pane showed and the live output
// follow one another on the link with no byte lost or repeated.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "daemon/client.h"
#include "daemon/conn.h"
#include "daemon/requests.h"
#include "session/ring.h"
#include "wire/wire.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  std::string key;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  int64_t since = 0;
  std::map<std::string, std::string> env;
};

constexpr json::Field<Args> Fields[] = {
    {"key", [](const json::Doc& v, Args& a) { return json::readString(v, a.key); }},
    {"cwd", [](const json::Doc& v, Args& a) { return json::readString(v, a.cwd); }},
    {"cols", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.cols); }},
    {"rows", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.rows); }},
    {"since", [](const json::Doc& v, Args& a) { return json::readSigned(v, a.since); }},
    {"env", [](const json::Doc& v, Args& a) { return json::readStringMap(v, a.env); }},
};

// Replay goes out in data frames of at most this many bytes.
constexpr size_t ReplayPiece = 1 << 20;
// The most queue room one replay takes: a whole ring and its frames' heads.
constexpr int64_t ReplayRoom = session::RingSize + (session::RingSize / ReplayPiece + 1) * 9;

// The modes a replay that starts late may have lost, for a viewer to set
// again; an added field of the reply that the application may ignore.
json::Value modesJson(const session::TermModes& m) {
  return json::object({
      {"alt_screen", m.altScreen},
      {"cursor_hidden", m.cursorHidden},
      {"keypad", m.keypad},
      {"cursor_keys", m.cursorKeys},
      {"mouse", m.mouse},
      {"bracketed_paste", m.bracketedPaste},
      {"origin", m.originMode},
      {"scroll_top", m.scrollTop},
      {"scroll_bottom", m.scrollBottom},
  });
}

// A flow-controlled link's pane goes on reading its terminal while the link
// holds at most this much of its output unsent.
constexpr int64_t FlowBytes = 1 << 20;
// A link that takes nothing for this long while its pane waits has gone
// away without saying so; it is cut, so that it never holds a shell for good.
constexpr auto FlowStall = std::chrono::seconds(10);

// The stall is measured on the daemon's clock; the slices the reader waits
// in are the machine's own pace. It counts only while the pane's output
// stands still: a viewer skipped while another keeps the pane going is
// asked whenever every viewer is behind for a moment, and the output that
// went on between those moments was not held up by it.
session::Gate flowGate(const std::shared_ptr<Conn>& conn, std::shared_ptr<const Clock> clock,
                       const session::SessionPtr& s) {
  struct Progress {
    Mutex mu;
    uint64_t sent GUARDED_BY(mu) = 0;
    int64_t output GUARDED_BY(mu) = 0;
    Clock::TimePoint at GUARDED_BY(mu);
  };
  auto p = std::make_shared<Progress>();
  {
    std::lock_guard lk(p->mu);
    p->at = clock->now();
  }
  // Weak: the session holds the gate.
  return [conn, p, clock, weak = std::weak_ptr<session::Session>(s)](std::chrono::milliseconds most) {
    const auto end = std::chrono::steady_clock::now() + most;
    // Polled: more than one pane of the link may wait at once, and the
    // queue's own wait serves one waiter.
    while (conn->liveBytes() > FlowBytes && !conn->gone().fired()) {
      const auto now = clock->now();
      // Both before p->mu, a leaf; the reader asks without the session's lock.
      const uint64_t sent = conn->sentTotal();
      const auto s = weak.lock();
      const int64_t output = s ? s->outputTotal() : 0;
      {
        std::lock_guard lk(p->mu);
        if (sent != p->sent || output != p->output) {
          p->sent = sent;
          p->output = output;
          p->at = now;
        } else if (now - p->at >= FlowStall) {
          conn->close();
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const uint64_t sent = conn->sentTotal();
    std::lock_guard lk(p->mu);
    p->sent = sent;
    p->at = clock->now();
    return true;
  };
}

// A viewer whose link holds this much live output unsent is skipped while
// something else keeps its pane going; above FlowBytes, so that a viewer
// alone on a pane, which the pane waits for, never is.
constexpr int64_t ViewerRoom = 2 * FlowBytes;

// Replay goes out in pieces, every one a range of the one buffer.
void sendPieces(const std::shared_ptr<Conn>& conn, uint32_t ch, std::string data, bool live) {
  auto replay = std::make_shared<const std::string>(std::move(data));
  for (size_t off = 0; off < replay->size(); off += ReplayPiece) {
    size_t n = std::min(ReplayPiece, replay->size() - off);
    conn->send(wire::dataHead(ch, n), replay, std::string_view(*replay).substr(off, n), live);
  }
}

Handled openPane(const Context& ctx, const Args& m) {
  auto& c = ctx.client();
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
  std::unique_lock lk(ctx.mu());
  auto& sessions = ctx.sessionsLocked();
  for (;;) {
    // Replaced while it waited: the pane's output stays with the new client.
    if (!ctx.currentLocked()) return std::nullopt;
    if (env || sessions.contains(m.key)) break;
    lk.unlock();
    env = ctx.sessionEnv(m.env);
    lk.lock();
  }
  session::SessionPtr s;
  bool created = false;
  std::shared_ptr<Attachment> a;
  auto it = sessions.find(m.key);
  if (it != sessions.end()) {
    s = it->second;
  } else {
    // Started under mu, so two opens of one new key cannot both start it.
    auto r = session::Session::start(m.key, m.cwd, m.cols, m.rows, std::move(*env), ctx.exitCallback());
    if (!r) return Reply::fail(r.error().text);
    s = *r;
    sessions[m.key] = s;
    created = true;
    ctx.keepLocked(s);
  }
  // The application's Attach below replaces its older channel's sink; a
  // viewer's sits beside the others, so its older one is taken away here.
  std::erase_if(c->chans, [&](auto& e) {
    if (e.second->s != s) return false;
    if (c->viewer) s->detach(e.second.get());
    return true;
  });
  a = std::make_shared<Attachment>(Attachment{++c->nextCh, s});
  c->chans[a->ch] = a;

  auto conn = c->conn;
  const uint32_t ch = a->ch;
  const int64_t id = ctx.id();
  // Under the session's lock: the reply, the replay and the new sink, so that
  // no byte is lost or repeated between replay and live output.
  auto replyAndReplay = [&](std::string data, int64_t from, bool reset) {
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
        {"modes", modesJson(s->modesLocked())},
    });
    conn->sendFrame(res(id, fields));
    sendPieces(conn, ch, std::move(data), false);
  };
  auto live = [conn, ch](std::string chunk) {
    auto keep = std::make_shared<const std::string>(std::move(chunk));
    conn->send(wire::dataHead(ch, keep->size()), keep, *keep, true);
  };
  if (c->viewer) {
    auto gate = flowGate(conn, ctx.config().clock, s);
    std::weak_ptr<session::Session> weak = s;
    s->attachViewer(a.get(), m.since, [&](std::string data, int64_t from, bool reset) {
      replyAndReplay(std::move(data), from, reset);
      return session::Viewer{
          live,
          [conn] { return conn->liveBytes() < ViewerRoom; },
          gate,
          // Live frames: the skipped viewer's link is paced by what it
          // takes, and its room is measured on them.
          [conn, ch, weak](std::string data, int64_t from, bool reset) {
            auto s = weak.lock();
            if (!s) return;
            if (reset)
              conn->sendFrame(ev("reopen", json::object({
                                               {"channel", ch},
                                               {"replay_from", from},
                                               {"replay_to", from + static_cast<int64_t>(data.size())},
                                               {"modes", modesJson(s->modesLocked())},
                                           })));
            sendPieces(conn, ch, std::move(data), true);
          },
      };
    });
  } else {
    s->attach(a.get(), m.since, [&](std::string data, int64_t from, bool reset) -> session::Sink {
      replyAndReplay(std::move(data), from, reset);
      return live;
    });
  }
  lk.unlock();
  // Once mu is released: a new session's record, and what others queued.
  ctx.sendToKeeper();
  if (c->flow && !c->viewer) s->setGate(a.get(), flowGate(conn, ctx.config().clock, s));

  auto [alive, code] = s->exitState();
  if (alive) {
    ctx.resizePane(a, m.cols, m.rows);
  } else {
    conn->sendFrame(ev("exit", json::object({{"key", s->key}, {"code", code}})));
  }
  // Answered under the session's lock, ahead of the replay.
  return std::nullopt;
}

}  // namespace

extern const Request Open = request<Args, Fields, openPane>("open", ForViewers);

}  // namespace dudave::daemon::requests
