// One accepted connection's outbound side: a bounded queue of finished frames
// and one writer thread that drains it in batches. Producers on any thread
// hand frames in without ever waiting for the peer; a peer that falls too far
// behind is cut off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event.h"
#include "base/fd.h"
#include "wire/wire.h"

namespace dudave::daemon {

class Conn {
 public:
  // Takes the socket and starts the writer at once; fails (closing the
  // socket) when no writer thread can be had.
  static Result<std::shared_ptr<Conn>> newConn(UniqueFd sock, int64_t maxLive, int64_t maxBacklog);
  // Closes at once unless the connection was shut down, in which case what
  // is queued is still written. The writer ends by itself either way.
  ~Conn();

  // Queues the frame, or closes the connection when it would pass a limit.
  // Frames handed in after shutdown or close are dropped.
  void send(wire::Bytes b, bool live);
  void sendFrame(wire::Bytes b) { send(std::move(b), true); }
  void sendReplay(wire::Bytes b) { send(std::move(b), false); }
  // A frame in two pieces that go out back to back without being joined:
  // `head` (length, type, channel) and `body`, a range of `keep`, which the
  // queue holds until it is written. Terminal output thus reaches the socket
  // without another copy, and one replay buffer serves all its frames.
  void send(wire::Bytes head, std::shared_ptr<const std::string> keep, std::string_view body, bool live);
  // Back-pressure for replay, which is bounded only by the backlog: waits
  // until `n` more bytes of replay fit beside the replay already queued and
  // a full live queue, so that any number of panes can be restored over a
  // slow link without passing the backlog limit. Returns at once when the
  // connection is ending (false). The caller holds no lock: the writer
  // must go on and producers must not wait for this one.
  bool waitReplayRoom(int64_t n);
  // For a producer that paces itself on the queue instead of being cut off
  // by it (the hook feed). The live bytes queued or being written now.
  int64_t liveBytes() const;
  // Bytes ever queued, and bytes of those written to the socket: a frame
  // queued when queuedTotal() became q has been written once sentTotal()
  // reaches q.
  uint64_t queuedTotal() const;
  uint64_t sentTotal() const;
  // Waits until at most `n` live bytes are queued or being written, the
  // connection ends, `stopFd` (when not -1) is readable or `most` has
  // passed; true when at most `n` are. One waiter at a time. The caller
  // holds no lock: the writer must go on meanwhile.
  bool waitLiveAtMost(int64_t n, int stopFd, std::chrono::milliseconds most);
  // Writes what is queued, then closes.
  void shutdown();
  // Ends at once: drops the queue and shuts the socket down in both
  // directions (waking the writer and any reader). Any thread, any number of
  // times. The descriptor itself is closed only by the destructor, so its
  // number cannot be reused while a reader or the writer may still use it.
  void close();
  // Fires exactly once, on the first close.
  const Event& gone() const;

  // The socket, for the connection's reading side.
  int fd() const;

  struct Impl;

 private:
  Conn();
  std::shared_ptr<Impl> impl_;
};

}  // namespace dudave::daemon
