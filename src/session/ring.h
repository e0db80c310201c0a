// The replay ring: the most recent output of a session, addressed by absolute
// stream positions (position p is the p-th byte the session ever produced).
// A client that was away passes back the position it has shown and gets
// exactly what followed, or everything still held with a reset flag.
//
// No lock of its own: the owning session serializes every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dudave::session {

// Every session's ring holds this much, at start and after an upgrade.
inline constexpr int64_t RingSize = 4 * 1024 * 1024;

struct Replayed {
  std::string data;  // a fresh copy, owned by the caller
  int64_t from = 0;  // stream position of data[0]; from + size is the total
  bool reset = false;
};

class Ring {
 public:
  // Nothing is allocated until the first write; storage then grows with the
  // output up to `size` bytes and is overwritten in place from then on.
  explicit Ring(int64_t size = RingSize);

  // Appends to the stream; once full, the oldest bytes are overwritten. Block
  // copies only, and no allocation once the ring is full.
  void write(std::string_view p);
  // The oldest position still held.
  int64_t start() const;
  // Bytes ever written: the position of the next byte.
  int64_t total() const { return total_; }

  // What a client that has shown everything before `since` must receive.
  // A since of 0 or less asks for everything held and never resets; a
  // positive since that is no longer held, or was never reached, gives
  // everything held with reset set. When the ring has wrapped, a replay that
  // does not continue `since` starts after the first line feed it holds, so
  // the client does not begin inside a line.
  Replayed replay(int64_t since) const;

  // Positions [from, Total()) in stream order; Start() <= from <= Total().
  std::string read(int64_t from) const;

  // Rebuilds the ring from a snapshot: `data` is the stream's last bytes,
  // ending at position `total`. A snapshot that disagrees with its total
  // (more bytes than the total or the size, fewer than a total within the
  // size) is clamped: only its last bytes that fit are kept, and positions
  // it does not cover read as zero bytes.
  void restore(std::string_view data, int64_t total);

 private:
  // Grows buf_ to at most size_ bytes without ever reserving past size_.
  void append(const char* p, size_t n);

  int64_t size_;
  std::vector<char> buf_;
  int64_t total_ = 0;
};

}  // namespace dudave::session
