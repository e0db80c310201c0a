#include "daemon/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/io.h"
#include "sys/thread.h"

namespace dudave::daemon {

namespace {

// One queued frame: `b`, then `body` (a range of `keep`, empty for a frame
// made in one piece).
struct Item {
  wire::Bytes b;
  std::shared_ptr<const std::string> keep;
  std::string_view body;
  bool live;
  int64_t size() const { return static_cast<int64_t>(b.size() + body.size()); }
};

}  // namespace

struct Conn::Impl {
  sys::UniqueFd sock;
  int64_t maxLive = 0;
  int64_t maxBacklog = 0;

  // Guards everything below it up to the writer thread. Taken last in the
  // daemon's lock order and never held across a socket write.
  std::mutex mu;
  std::vector<Item> q;
  int64_t live = 0;   // live bytes queued or in the batch being written
  int64_t total = 0;  // all bytes queued or in the batch being written
  bool closing = false;
  bool closed = false;
  // One pending wake-up at most: a burst of sends costs the writer one
  // wake-up and one gathered write.
  bool wakePending = false;
  std::condition_variable wakeCv;
  // Signalled when a batch is out or the connection ends; waitReplayRoom
  // waits on it.
  std::condition_variable roomCv;

  sys::Event goneEv;
  std::thread writer;

  void send(Item it);
  void shutdown();
  void close();
  void poke();
  void writeLoop();
  bool waitReplayRoom(int64_t n);
};

void Conn::Impl::poke() {
  {
    std::lock_guard lk(mu);
    wakePending = true;
  }
  wakeCv.notify_one();
}

void Conn::Impl::send(Item it) {
  const int64_t n = it.size();
  const bool isLive = it.live;
  {
    std::unique_lock lk(mu);
    if (closed || closing) return;
    bool fits = (!isLive || live + n <= maxLive) && total + n <= maxBacklog;
    if (fits) {
      q.push_back(std::move(it));
      total += n;
      if (isLive) live += n;
      wakePending = true;
    } else {
      lk.unlock();
      // The peer fell too far behind: it reconnects and asks for replay.
      close();
      return;
    }
  }
  wakeCv.notify_one();
}

void Conn::Impl::shutdown() {
  {
    std::lock_guard lk(mu);
    closing = true;
  }
  // A writer in the middle of a batch noted `closing` as unset; this wake-up
  // makes it look again once the batch is out.
  poke();
  roomCv.notify_all();
}

void Conn::Impl::close() {
  std::vector<Item> dropped;
  {
    std::lock_guard lk(mu);
    closed = true;
    dropped.swap(q);
  }
  // Wakes a writer blocked in a write and any reader of the socket; the
  // descriptor stays open (and its number taken) until the destructor.
  ::shutdown(sock.get(), SHUT_RDWR);
  goneEv.fire();
  poke();
  roomCv.notify_all();
}

bool Conn::Impl::waitReplayRoom(int64_t n) {
  std::unique_lock lk(mu);
  // Live frames keep their own limit; the room left for replay is what the
  // backlog holds beyond a full live queue. When even an empty queue has no
  // such room, one replay at a time is the best that can be done.
  roomCv.wait(lk, [&] {
    const int64_t replay = total - live;
    return closed || closing || replay == 0 || replay + n + maxLive <= maxBacklog;
  });
  return !closed && !closing;
}

void Conn::Impl::writeLoop() {
  std::vector<Item> batch;
  std::vector<struct iovec> iov;
  std::unique_lock lk(mu);
  for (;;) {
    wakeCv.wait(lk, [&] { return wakePending; });
    wakePending = false;
    if (closed) return;
    batch.swap(q);
    const bool closingNow = closing;
    lk.unlock();
    int64_t batchLive = 0, batchTotal = 0;
    if (!batch.empty()) {
      iov.clear();
      for (auto& it : batch) {
        iov.push_back({it.b.data(), it.b.size()});
        if (!it.body.empty()) iov.push_back({const_cast<char*>(it.body.data()), it.body.size()});
        batchTotal += it.size();
        if (it.live) batchLive += it.size();
      }
      auto st = sys::writevAll(sock.get(), iov.data(), iov.size());
      // Released before the lock is taken again: freeing is not the
      // producers' wait.
      batch.clear();
      if (!st) {
        close();
        return;
      }
    }
    lk.lock();
    live -= batchLive;
    total -= batchTotal;
    if (batchTotal > batchLive) roomCv.notify_all();
    if (closingNow && q.empty()) {
      lk.unlock();
      close();
      return;
    }
  }
}

Conn::Conn() : impl_(std::make_shared<Impl>()) {}

Result<std::shared_ptr<Conn>> Conn::newConn(sys::UniqueFd sock, int64_t maxLive, int64_t maxBacklog) {
  std::shared_ptr<Conn> c(new Conn());
  Impl* im = c->impl_.get();
  im->sock = std::move(sock);
  im->maxLive = maxLive;
  im->maxBacklog = maxBacklog;
  // The writer shares the state: a connection that was shut down may be
  // dropped by its owner at once and still write out what it queued. The
  // descriptor is closed when the last of them (owner, writer) lets go, so
  // its number is never reused while either may still use it.
  auto w = sys::startThread([keep = c->impl_] { keep->writeLoop(); });
  if (!w) {
    im->close();
    return fail(w.error());
  }
  im->writer = std::move(*w);
  im->writer.detach();
  return c;
}

Conn::~Conn() {
  bool draining;
  {
    std::lock_guard lk(impl_->mu);
    draining = impl_->closing && !impl_->closed;
  }
  // Anything but a graceful drain ends now; either way the writer ends on
  // its own and releases the state.
  if (!draining) impl_->close();
}

void Conn::send(wire::Bytes b, bool live) { impl_->send(Item{std::move(b), nullptr, {}, live}); }
void Conn::send(wire::Bytes head, std::shared_ptr<const std::string> keep, std::string_view body, bool live) {
  impl_->send(Item{std::move(head), std::move(keep), body, live});
}
bool Conn::waitReplayRoom(int64_t n) { return impl_->waitReplayRoom(n); }
void Conn::shutdown() { impl_->shutdown(); }
void Conn::close() { impl_->close(); }
const sys::Event& Conn::gone() const { return impl_->goneEv; }
int Conn::fd() const { return impl_->sock.get(); }

}  // namespace dudave::daemon
