// The replay ring: the most recent output of a session, addressed by absolute
// stream positions (position p is the p-th byte the session ever produced).
// A client that was away passes back the position it has shown and gets
// exactly what followed, or everything still held with a reset flag.
//
// The ring lives in a memory file together with the session's record (its
// key, shell and exit state), so that another process holding the file (the
// keeper, a worker started after this one died) finds both as they were.
// A write copies its bytes first and only then publishes the new end, and
// it moves the oldest position held forward before it overwrites anything:
// whatever instruction the writer dies at, [start(), total()) of the file
// holds exactly the stream's bytes there.
//
// No lock of its own: the owning session serializes every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "os/shm.h"

namespace dudave::session {

// Every session's ring holds this much, at start and after an upgrade.
inline constexpr int64_t RingSize = 4 * 1024 * 1024;

struct Replayed {
  std::string data;  // a fresh copy, owned by the caller
  int64_t from = 0;  // stream position of data[0]; from + size is the total
  bool reset = false;
};

// What a session's memory file records besides its output. The exit state
// is written by whoever reaps the shell (the process that serves it, or the
// keeper when that process is gone): `code` first, then `ended`.
struct Record {
  std::atomic<int32_t> pid{0};
  std::atomic<int64_t> startedAt{0};
  std::atomic<int32_t> code{0};
  std::atomic<int32_t> ended{0};
  // The session is over and forgotten: nothing is to be resumed from it.
  std::atomic<int32_t> dropped{0};
  int32_t keyLen = 0;  // the key's bytes follow the header
};

// The record of the memory file `fd` alone, mapped shared (the file's first
// page), for a holder that reaps shells but never reads their output; null
// when the file is no ring's. unmapRecord releases it.
Record* mapRecord(int fd);
void unmapRecord(Record* r);
// Publishes the shell's end: `code`, then `ended`, then wakes every process
// waiting in awaitExit.
void publishExit(Record& r, int code);
// Waits until the shell's end is published (by another process: the one
// that reaps the shell) and returns its code.
int awaitExit(Record& r);

class Ring {
 public:
  // A new, empty ring with room for `key`. Its pages are taken as output
  // fills them, so a quiet session costs little. When no memory file can be
  // made the ring lives in private memory and dies with the process.
  explicit Ring(int64_t size = RingSize, std::string_view key = {});
  // The same, with no memory at all as an error instead of std::bad_alloc.
  static Result<Ring> make(int64_t size, std::string_view key);
  // The ring (and record) another process left in the memory file `fd`.
  // Positions and sizes are checked, not trusted: a ring that names more
  // than it holds is clamped to what its file can hold.
  static Result<Ring> adopt(UniqueFd fd);

  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;

  // Appends to the stream; once full, the oldest bytes are overwritten. Block
  // copies only, and no allocation.
  void write(std::string_view p);
  // The oldest position held.
  int64_t start() const;
  // Bytes ever written: the position of the next byte.
  int64_t total() const;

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

  // Empties the ring and sets its stream to go on at `total`: whatever
  // came before is not held (a replay of it resets), as when the bytes
  // handed over could not be read.
  void skipTo(int64_t total);

  Record& record() const;
  std::string key() const;
  int64_t size() const { return size_; }
  // The memory file, or -1 when the ring lives in private memory.
  int fd() const { return mem_.fd(); }

 private:
  struct Header;
  friend Record* mapRecord(int fd);
  // A ring without memory yet, for make and adopt to fill.
  struct Unmapped {};
  explicit Ring(Unmapped) {}
  Header* header() const;

  os::SharedMem mem_;
  char* buf_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace dudave::session
