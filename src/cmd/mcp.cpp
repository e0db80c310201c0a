// `dudave mcp`: the tool server an AI agent in a pane starts. JSON-RPC lines
// on the standard streams travel through the daemon to the application and
// back. The bridge outlives daemon restarts: what was in flight is failed
// with a clear error, and the next line reconnects.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unordered_set>

#include "base/mutex.h"
#include "base/thread.h"
#include "cmd/attach.h"
#include "cmd/entry.h"
#include "cmd/hello.h"
#include "daemon/msg.h"
#include "json/rpc.h"
#include "os/bufreader.h"
#include "os/io.h"
#include "os/lines.h"
#include "wire/wire.h"

namespace dudave::cmd {

namespace {

using namespace std::chrono_literals;

// A line must fit a frame's length with room for its header.
constexpr size_t LineStart = 64 * 1024;
constexpr size_t LineMax = wire::MaxFrame - 5;
constexpr auto HelloTimeout = 5s;
constexpr auto ReconnectBudget = 5s;
constexpr auto RetryPause = 200ms;

constexpr const char* Restarted = "Kelmo daemon restarted \u2014 please retry";
constexpr const char* Unreachable = "Kelmo daemon is not reachable";
constexpr const char* TooLarge = "Kelmo cannot take a message this large";

Status mcpHello(int fd) {
  const char* pane = std::getenv("KELMO_PANE");
  auto hello = json::object(
      {{"t", "req"}, {"id", 1}, {"op", "hello"}, {"role", "mcp"}, {"protocol", 1}, {"pane", pane ? pane : ""}});
  auto r = exchangeHello(fd, hello, std::chrono::steady_clock::now() + HelloTimeout);
  if (!r) return fail(r.error());
  if (!r->ok) return fail("hello: " + r->error);
  return {};
}

// One connection to the daemon, held by the sender and by its reader. Either
// side ends it with close(), which wakes the other; the descriptor is closed
// only when both have let go, so its number is never reused under them.
struct DaemonLink {
  UniqueFd fd;
  void close() { ::shutdown(fd.get(), SHUT_RDWR); }
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Dials and greets the daemon until it answers or `budget` is spent (0:
  // one attempt), then starts the connection's reader.
  Status connect(std::chrono::milliseconds budget) EXCLUDES(mu_);
  // Hands one line of the agent to the daemon.
  void send(const std::string& line) EXCLUDES(mu_);

 private:
  void read(const std::shared_ptr<DaemonLink>& link) EXCLUDES(mu_);
  // Writes one message and its line feed to standard output, whole; under
  // mu_, so messages never interleave. Write errors are ignored: an agent
  // that stopped reading has nobody to tell.
  void emitLocked(std::string_view text) REQUIRES(mu_);

  Mutex mu_;
  std::shared_ptr<DaemonLink> conn_ GUARDED_BY(mu_);
  // Ids of the agent's requests that the daemon has and has not answered
  // yet, in the agent's own text: an error for one carries it back as sent.
  std::unordered_set<std::string> pending_ GUARDED_BY(mu_);
};

Status Bridge::connect(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::shared_ptr<DaemonLink> link;
  for (;;) {
    auto c = dial(StartEnv::Login);
    Error last;
    if (c) {
      auto st = mcpHello(c->get());
      if (st) {
        link = std::make_shared<DaemonLink>(DaemonLink{std::move(*c)});
        break;
      }
      last = st.error();
    } else {
      last = c.error();
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(last);
    std::this_thread::sleep_for(RetryPause);
  }
  {
    std::lock_guard lk(mu_);
    conn_ = link;
  }
  if (auto st = startDetached([self = shared_from_this(), link] { self->read(link); }); !st) {
    std::lock_guard lk(mu_);
    if (conn_ == link) conn_.reset();
    link->close();
    return fail(st.error().wrap("reader"));
  }
  return {};
}

void Bridge::send(const std::string& line) {
  const auto rpc = json::rpcID(line);
  const bool request = rpc.isRequest();
  auto frame = wire::json(json::object({{"t", "ev"}, {"ev", "mcp"}, {"data", line}}));
  // A frame over the limit would make the daemon drop the connection, and
  // every other request in flight with it: it is not sent at all.
  bool delivered = false;
  const bool fits = frame.size() - 4 <= wire::MaxFrame;
  for (int step = 0; fits && step < 2 && !delivered; ++step) {
    std::shared_ptr<DaemonLink> link;
    {
      std::lock_guard lk(mu_);
      link = conn_;
      if (link && request) pending_.insert(*rpc.id);
    }
    if (!link) {
      if (!connect(ReconnectBudget)) break;
      continue;
    }
    // Without mu_: a slow daemon must not hold up the delivery of answers.
    if (os::writeAll(link->fd.get(), frame)) {
      delivered = true;
      break;
    }
    bool answered;
    {
      std::lock_guard lk(mu_);
      // The reader may have failed the request already, with the restart
      // error; it must not get a second answer.
      answered = request && pending_.erase(*rpc.id) == 0;
      if (conn_ == link) conn_.reset();
    }
    link->close();
    // The line is not written again after a reconnection: the daemon may
    // have relayed part of what it got.
    if (answered) return;
  }
  if (!delivered && request) {
    std::lock_guard lk(mu_);
    emitLocked(json::rpcError(*rpc.id, fits ? Unreachable : TooLarge));
  }
}

void Bridge::read(const std::shared_ptr<DaemonLink>& link) {
  os::BufReader reader(link->fd.get(), 4096);
  daemon::readMsgs(reader, [&](const daemon::Msg& m) {
    if (m.ev != "mcp") return;
    const auto rpc = json::rpcID(m.data);
    std::lock_guard lk(mu_);
    if (rpc.isResponse()) pending_.erase(*rpc.id);
    emitLocked(m.data);
  });
  {
    std::lock_guard lk(mu_);
    // A connection that send already replaced or dropped leaves the requests
    // of its successor alone.
    if (conn_ == link) {
      conn_.reset();
      for (auto& id : pending_) emitLocked(json::rpcError(id, Restarted));
      pending_.clear();
    }
  }
  link->close();
}

void Bridge::emitLocked(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text);
  out.push_back('\n');
  (void)os::writeAll(1, out);
}

}  // namespace

Status mcp() {
  auto bridge = std::make_shared<Bridge>();
  if (auto st = bridge->connect(0ms); !st) return st;
  os::LineReader lines([](char* buf, size_t n) { return os::readReady(0, buf, n); }, LineStart, LineMax);
  for (;;) {
    auto line = lines.next();
    if (!line) return fail(line.error().wrap("standard input"));
    if (!*line) return {};
    if ((*line)->empty()) continue;
    bridge->send(**line);
  }
}

}  // namespace dudave::cmd
