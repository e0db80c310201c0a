// The viewer role: a person's terminal (`dudave term`) on the daemon's
// panes, any number of them beside the application's link. A viewer opens,
// shows, types into, resizes and kills panes like the application, but is
// never the attached client: it replaces nobody, receives none of the
// application's events (bridges, hooks, process reports), and the
// application's link goes on exactly as without it.
#include <unistd.h>

#include <algorithm>

#include "daemon/client.h"
#include "daemon/conn.h"
#include "daemon/daemon.h"
#include "daemon/requests.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveViewer(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello) {
  auto c = std::make_shared<Client>();
  c->conn = conn;
  c->viewer = true;
  // A person's terminal is slower than a flood: its panes wait for it
  // rather than cut it, unless something else keeps them going.
  c->flow = true;
  {
    std::lock_guard lk(mu_);
    conn->sendFrame(res(hello.id, json::object({
                                      {"version", cfg_.version},
                                      {"build", cfg_.build},
                                      {"pid", static_cast<int64_t>(cfg_.pid > 0 ? cfg_.pid : ::getpid())},
                                      {"client", client_ != nullptr},
                                  })));
    viewers_.insert(c);
  }
  const Error end = readRequests(
      reader,
      [&](const Msg& m, std::string_view payload) {
        const Request* r = findRequest(m.op);
        if (!r || !(r->flags & (ReadOnly | ForViewers))) {
          conn->sendFrame(resErr(m.id, "unsupported"));
          return;
        }
        (void)r->run(Context(shared_from_this(), conn, c, m.id), payload);
      },
      [&](std::string_view payload) {
        auto sp = wire::splitData(payload);
        if (!sp) return;
        if (auto s = channelSession(c, sp->channel)) s->write(std::string(sp->data));
      });
  {
    std::lock_guard lk(mu_);
    dropViewerLocked(c);
  }
  if (wire::isEof(end)) conn->shutdown();
  else conn->close();
}

void Daemon::dropViewerLocked(const std::shared_ptr<Client>& c) {
  for (auto& [ch, a] : c->chans) a->s->detach(a.get());
  c->chans.clear();
  viewers_.erase(c);
}

bool Daemon::appShowsLocked(const session::SessionPtr& s) {
  if (!client_) return false;
  return std::ranges::any_of(client_->chans, [&](auto& e) { return e.second->s == s; });
}

std::vector<std::shared_ptr<Attachment>> Daemon::viewerPanesLocked(const session::SessionPtr& s) {
  std::vector<std::shared_ptr<Attachment>> out;
  for (auto& v : viewers_)
    for (auto& [ch, a] : v->chans)
      if (a->s == s) out.push_back(a);
  return out;
}

void Daemon::resizePane(const std::shared_ptr<Client>& c, const std::shared_ptr<Attachment>& a, uint16_t cols,
                        uint16_t rows) {
  if (cols == 0 || rows == 0) return;
  if (c->viewer) {
    std::lock_guard lk(mu_);
    // Remembered even while the application rules, for when it leaves.
    a->cols = cols;
    a->rows = rows;
    a->resizedAt = ++viewerResizes_;
    if (appShowsLocked(a->s)) return;
  }
  a->s->resize(cols, rows);
}

void Daemon::viewerSizeLocked(const session::SessionPtr& s) {
  std::shared_ptr<Attachment> last;
  for (auto& a : viewerPanesLocked(s))
    if (a->resizedAt > 0 && (!last || a->resizedAt > last->resizedAt)) last = a;
  if (last) s->resize(last->cols, last->rows);
}

void Daemon::endViewsLocked(const session::SessionPtr& s, const std::shared_ptr<Client>& by) {
  // The application's own kill is reported to nobody; one by a viewer of a
  // pane the application shows is reported to it as the shell's exit.
  if (by->viewer && appShowsLocked(s)) exitForApp_.insert(s);
  for (auto& v : viewers_) {
    if (v == by) continue;
    bool showed = false;
    std::erase_if(v->chans, [&](auto& e) {
      if (e.second->s != s) return false;
      e.second->s->detach(e.second.get());
      showed = true;
      return true;
    });
    if (showed)
      v->sendFrame(
          ev("ended", json::object({{"key", s->key}, {"by", by->viewer ? "another terminal" : "the application"}})));
  }
}

}  // namespace dudave::daemon
