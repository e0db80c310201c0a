#include "daemon/conn.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/afterunlock.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "os/io.h"

namespace dudave::daemon {

namespace {

// One queued frame: `b`, then `body` (a range of `keep`, empty for a frame
// made in one piece). `sent` bytes of it went out already, by a write that
// the socket cut short; it counts against the limits in full until it is out.
struct Item {
  wire::Bytes b;
  std::shared_ptr<const std::string> keep;
  std::string_view body;
  bool live;
  size_t sent = 0;
  int64_t size() const { return static_cast<int64_t>(b.size() + body.size()); }

  // What is left of it, as one or two pieces of a gathered write.
  void pieces(std::vector<struct iovec>& iov) const {
    if (sent < b.size()) iov.push_back({const_cast<char*>(b.data()) + sent, b.size() - sent});
    size_t into = sent > b.size() ? sent - b.size() : 0;
    if (into < body.size()) iov.push_back({const_cast<char*>(body.data()) + into, body.size() - into});
  }
};

}  // namespace

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  UniqueFd sock;
  int64_t maxLive = 0;
  int64_t maxBacklog = 0;

  // Taken last in the daemon's lock order and never held across a socket
  // write.
  Mutex mu;
  std::vector<Item> q GUARDED_BY(mu);
  int64_t live GUARDED_BY(mu) = 0;         // live bytes queued or in the batch being written
  int64_t total GUARDED_BY(mu) = 0;        // all bytes queued or in the batch being written
  uint64_t queuedEver GUARDED_BY(mu) = 0;  // bytes ever queued
  uint64_t sentEver GUARDED_BY(mu) = 0;    // of those, bytes written out
  // A paced producer waits (waitLiveAtMost) until `live` falls to
  // drainMark, -1 while none waits; drainFd (an eventfd, made at the first
  // wait and kept to the end) is written when it does or the link ends.
  int64_t drainMark GUARDED_BY(mu) = -1;
  UniqueFd drainFd GUARDED_BY(mu);
  bool closing GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  // One pending wake-up at most: a burst of sends costs the writer one
  // wake-up and one gathered write.
  bool wakePending GUARDED_BY(mu) = false;
  // Someone is writing to the socket: the writer, or a producer's thread
  // writing what it queued (flushNow). One at a time, each taking the whole
  // queue in order, so frames go out in the order they were queued.
  bool writing GUARDED_BY(mu) = false;
  CondVar wakeCv;
  // Signalled when a batch is out or the connection ends; waitReplayRoom
  // waits on it.
  CondVar roomCv;

  Event goneEv;
  std::thread writer;

  void send(Item it) EXCLUDES(mu);
  void shutdown() EXCLUDES(mu);
  void close() EXCLUDES(mu);
  void poke() EXCLUDES(mu);
  void writeLoop() EXCLUDES(mu);
  bool waitReplayRoom(int64_t n) EXCLUDES(mu);
  bool waitLiveAtMost(int64_t n, int stopFd, std::chrono::milliseconds most) EXCLUDES(mu);
  void flushNow() EXCLUDES(mu);
  // Wakes the paced producer when what it waits for has come; an eventfd
  // write never blocks.
  void drainedLocked() REQUIRES(mu) {
    if (drainMark < 0 || !(closed || closing || live <= drainMark)) return;
    drainMark = -1;
    uint64_t one = 1;
    (void)!::write(drainFd.get(), &one, sizeof one);
  }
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
      queuedEver += static_cast<uint64_t>(n);
      if (isLive) live += n;
      // A producer running under a lock (a session's sink, on the session's
      // reader) writes this itself once its locks are released, when the
      // socket is idle: a keystroke's echo then costs the writer no wake-up.
      if (isLive && AfterUnlock::defer(this, [keep = weak_from_this()] {
            if (auto self = keep.lock()) self->flushNow();
          }))
        return;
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
    drainedLocked();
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
    drainedLocked();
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
  roomCv.wait(lk, [&]() REQUIRES(mu) {
    const int64_t replay = total - live;
    return closed || closing || replay == 0 || replay + n + maxLive <= maxBacklog;
  });
  return !closed && !closing;
}

bool Conn::Impl::waitLiveAtMost(int64_t n, int stopFd, std::chrono::milliseconds most) {
  int wake;
  {
    std::lock_guard lk(mu);
    if (closed || closing || live <= n) return !closed && !closing;
    if (!drainFd) drainFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (drainFd) {
      uint64_t stale;
      (void)!::read(drainFd.get(), &stale, sizeof stale);
      drainMark = n;
    }
    wake = drainFd.get();
  }
  // Without an eventfd this is a wait for `most`, and the caller looks again.
  struct pollfd fds[2] = {{wake, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int r;
  do r = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(most.count(), INT_MAX)));
  while (r < 0 && errno == EINTR);
  std::lock_guard lk(mu);
  drainMark = -1;
  return !closed && !closing && live <= n;
}

void Conn::Impl::writeLoop() {
  std::vector<Item> batch;
  std::vector<struct iovec> iov;
  std::unique_lock lk(mu);
  for (;;) {
    // A producer's write in progress finishes first; it wakes us again when
    // something is left.
    wakeCv.wait(lk, [&]() REQUIRES(mu) { return wakePending && (!writing || closed); });
    wakePending = false;
    if (closed) return;
    batch.swap(q);
    writing = true;
    const bool closingNow = closing;
    lk.unlock();
    int64_t batchLive = 0, batchTotal = 0;
    if (!batch.empty()) {
      iov.clear();
      for (auto& it : batch) {
        it.pieces(iov);
        batchTotal += it.size();
        if (it.live) batchLive += it.size();
      }
      auto st = os::writevAll(sock.get(), iov.data(), iov.size());
      // Released before the lock is taken again: freeing is not the
      // producers' wait.
      batch.clear();
      if (!st) {
        close();
        return;
      }
    }
    lk.lock();
    writing = false;
    live -= batchLive;
    total -= batchTotal;
    sentEver += static_cast<uint64_t>(batchTotal);
    drainedLocked();
    if (batchTotal > batchLive) roomCv.notify_all();
    if (closingNow && q.empty()) {
      lk.unlock();
      close();
      return;
    }
  }
}

void Conn::Impl::flushNow() {
  std::vector<Item> batch;
  {
    std::lock_guard lk(mu);
    if (closed || q.empty()) return;
    if (writing) {
      // Whoever writes now takes this on its next round.
      wakePending = true;
      return;
    }
    writing = true;
    batch.swap(q);
  }
  std::vector<struct iovec> iov;
  for (const auto& it : batch) {
    if (iov.size() + 2 > IOV_MAX) break;
    it.pieces(iov);
  }
  // One write that never waits: a producer is never held up by its peer.
  ssize_t r;
  do {
    msghdr mh{};
    mh.msg_iov = iov.data();
    mh.msg_iovlen = iov.size();
    r = ::sendmsg(sock.get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EAGAIN) {
    batch.clear();
    {
      std::lock_guard lk(mu);
      writing = false;
    }
    close();
    return;
  }
  size_t left = r > 0 ? static_cast<size_t>(r) : 0;
  int64_t doneLive = 0, doneTotal = 0;
  size_t done = 0;
  for (; done < batch.size(); ++done) {
    Item& it = batch[done];
    size_t rest = static_cast<size_t>(it.size()) - it.sent;
    if (left < rest) {
      it.sent += left;
      break;
    }
    left -= rest;
    doneTotal += it.size();
    if (it.live) doneLive += it.size();
  }
  {
    std::lock_guard lk(mu);
    writing = false;
    live -= doneLive;
    total -= doneTotal;
    sentEver += static_cast<uint64_t>(doneTotal);
    drainedLocked();
    if (doneTotal > doneLive) roomCv.notify_all();
    if (closed) return;
    // What the socket did not take goes back ahead of what was queued
    // meanwhile, and the writer (which may wait for room) takes it from here.
    if (done < batch.size()) {
      q.insert(q.begin(), std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(done)),
               std::make_move_iterator(batch.end()));
    }
    if (q.empty() && !wakePending) return;
    wakePending = true;
  }
  wakeCv.notify_one();
  // Freed outside the lock, as the writer does.
  batch.clear();
}

Conn::Conn() : impl_(std::make_shared<Impl>()) {}

Result<std::shared_ptr<Conn>> Conn::newConn(UniqueFd sock, int64_t maxLive, int64_t maxBacklog) {
  std::shared_ptr<Conn> c(new Conn());
  Impl* im = c->impl_.get();
  im->sock = std::move(sock);
  im->maxLive = maxLive;
  im->maxBacklog = maxBacklog;
  // The writer shares the state: a connection that was shut down may be
  // dropped by its owner at once and still write out what it queued. The
  // descriptor is closed when the last of them (owner, writer) lets go, so
  // its number is never reused while either may still use it.
  auto w = startThread([keep = c->impl_] { keep->writeLoop(); });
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
int64_t Conn::liveBytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->live;
}
uint64_t Conn::queuedTotal() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queuedEver;
}
uint64_t Conn::sentTotal() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sentEver;
}
bool Conn::waitLiveAtMost(int64_t n, int stopFd, std::chrono::milliseconds most) {
  return impl_->waitLiveAtMost(n, stopFd, most);
}
void Conn::shutdown() { impl_->shutdown(); }
void Conn::close() { impl_->close(); }
const Event& Conn::gone() const { return impl_->goneEv; }
int Conn::fd() const { return impl_->sock.get(); }

}  // namespace dudave::daemon
