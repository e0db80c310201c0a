// The application's link: the hello reply, replacement of an earlier client,
// and the request loop, which looks each op up in requests.h's table.
#include "daemon/client.h"

#include <thread>

#include "base/thread.h"
#include "daemon/daemon.h"
#include "daemon/hello.h"
#include "daemon/hooks.h"
#include "daemon/requests.h"
#include "wire/wire.h"

namespace dudave::daemon {

void Daemon::serveClient(const std::shared_ptr<Conn>& conn, os::BufReader& reader, const Msg& hello) {
  auto c = std::make_shared<Client>();
  c->flow = hello.flow;
  c->conn = conn;
  // Its stop's descriptor, on which the process watch and the idle loop
  // sleep, is made now rather than at their first sleep: a link holds the
  // same descriptors however busy its terminals are.
  (void)c->stop.fd();
  // The host facts take a login shell; never under the lock.
  auto info = helloInfo(cfg_, paths_);
  // The watcher starts before the client is announced, so that a system
  // out of threads is answered in the hello's reply; it waits until the
  // hello reply is queued, which must be the first frame the client gets.
  auto announced = std::make_shared<Event>();
  auto watcher = startThread([this, c, announced] {
    announced->wait();
    procLoop(c);
  });
  if (!watcher) {
    conn->sendFrame(resErr(hello.id, watcher.error().text));
    conn->shutdown();
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The hello reply is the first frame the client receives. It is queued
    // under the lock so that no client is greeted while an upgrade holds it:
    // one accepted just before the upgrade stopped accepting is cut off by
    // the exec without a word and reconnects to the new program, instead of
    // being greeted by the old build and dropped a moment later.
    c->sendFrame(res(hello.id, info));
    if (auto prev = client_) {
      prev->sendFrame(ev("replaced"));
      dropClientLocked(prev);
      prev->conn->shutdown();
    }
    client_ = c;
    attached_.ring();
    // Bridges that connected earlier, after the hello reply; one that
    // registers from now on announces itself.
    announceBridgesLocked(*c);
  }
  announced->fire();

  const Error end = readRequests(
      reader, [&](const Msg& m, std::string_view payload) { request(c, m, payload); },
      [&](std::string_view payload) {
        auto sp = wire::splitData(payload);
        if (!sp) return;
        // A replaced client's data goes nowhere. Written outside the
        // daemon's lock.
        if (auto s = channelSession(c, sp->channel)) s->write(std::string(sp->data));
      });
  const bool cleanEnd = wire::isEof(end);

  {
    std::lock_guard lk(mu_);
    if (client_ == c) dropClientLocked(c);
  }
  // A peer that half-closed (attach when its input ends) still reads: what
  // is queued for it goes out first. A failed read closes at once.
  if (cleanEnd) conn->shutdown();
  else conn->close();
  // A replaced client was dropped already; either way its stop has fired.
  c->stop.fire();
  watcher->join();
}

void Daemon::dropClientLocked(const std::shared_ptr<Client>& c) {
  for (auto& [ch, a] : c->chans) a->s->detach(a.get());
  auto shown = std::move(c->chans);
  c->chans.clear();
  failRelayedLocked();
  c->stop.fire();
  // Without waiting: the next subscription waits for it.
  if (tail_) tail_->halt();
  if (client_ == c) client_.reset();
  // The panes it showed take the size their viewers asked for last.
  for (auto& [ch, a] : shown) viewerSizeLocked(a->s);
}

bool Daemon::isCurrent(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(mu_);
  return client_ == c;
}

session::SessionPtr Daemon::channelSession(const std::shared_ptr<Client>& c, uint32_t channel) {
  std::lock_guard lk(mu_);
  // A replaced client has no channels left.
  auto it = c->chans.find(channel);
  return it != c->chans.end() ? it->second->s : nullptr;
}

void Daemon::request(const std::shared_ptr<Client>& c, const Msg& m, std::string_view payload) {
  // Once replaced, a link's requests speak for nobody: a late "open" would
  // move a pane's output to a dead link, a late "kill" end the new
  // client's session. What is still in its socket is dropped unanswered
  // (the link is closing anyway). Handlers that change shared state check
  // again under mu, where the replacement happens.
  if (!isCurrent(c)) return;
  const Request* r = findRequest(m.op);
  if (!r) {
    c->sendFrame(resErr(m.id, "unknown op: " + m.op));
    return;
  }
  // Arguments that do not decode make the frame one that cannot be read:
  // it is skipped unanswered.
  (void)r->run(Context(shared_from_this(), c->conn, c, m.id), payload);
}

}  // namespace dudave::daemon
