// A non-blocking descriptor shared by several threads: reads that a deadline
// cuts short, writes that wait for room, terminal requests, and a close that
// wakes every blocked user and releases the number only after the last one
// has let go (so the kernel cannot hand it to the next open while a thread
// still reads or writes it).
//
// Waiting is poll on the descriptor plus eventfds that a deadline change or a
// close fires. One reader at a time; writers and requests may run alongside.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace dudave::os {

class PollFile {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes `fd` and puts it in non-blocking mode (the mode belongs to the open
  // file, so every duplicate shares it).
  static Result<std::unique_ptr<PollFile>> make(UniqueFd fd);
  ~PollFile();
  PollFile(const PollFile&) = delete;
  PollFile& operator=(const PollFile&) = delete;

  // One read of at most n bytes once data is there; 0 is the end of the
  // stream. Fails with ErrorKind::Deadline once the read deadline has passed (even
  // with data waiting, so that nothing is consumed after it), with
  // ErrorKind::Closed after close(), or with the read's own error.
  Result<size_t> read(char* buf, size_t n);
  // Waits at most `most` for data, the end of the stream or a change that
  // a pending read would have to see (a deadline, close); true when a read
  // should follow, false when the time ran out with nothing to read.
  bool waitReadable(std::chrono::milliseconds most);
  // Writes all of `data`, waiting for room as long as it takes; fails with
  // ErrorKind::Closed after close(), with ErrorKind::Held once writes are held, or with
  // the write's own error. `written`, when given, gets the bytes written
  // either way, so that a held write can be taken up again where it stopped.
  Status writeAll(std::string_view data, size_t* written = nullptr);
  // One write of what the descriptor takes now, without waiting: the number
  // of bytes taken, 0 when it has no room or writes are held. Fails like
  // writeAll.
  Result<size_t> tryWrite(std::string_view data);

  // While writes are held, not a byte more is written: a pending writeAll
  // stops at once with ErrorKind::Held, and tryWrite takes nothing. What was not
  // written stays with the caller, to be handed on intact.
  void holdWrites();
  void releaseWrites();

  // A read deadline at `t` makes the pending read and every later one fail
  // once `t` has passed, until it is cleared. Fails after close().
  Status setReadDeadline(Clock::time_point t);
  Status clearReadDeadline();

  // ioctl on the descriptor; EINVAL after close().
  Result<int> ioctl(unsigned long request, void* arg);
  // A plain dup: the copy is inheritable across exec and shares the open
  // file. The caller owns it.
  Result<int> dup();

  // Wakes every blocked read and write; the descriptor is closed as soon as
  // no operation uses it any more. Any thread, any number of times.
  void close();

 private:
  PollFile(UniqueFd fd, UniqueFd readWake, UniqueFd closeWake, UniqueFd holdWake);
  bool acquire() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // Gives back, on every way out of an operation, what its acquire() took.
  struct Use {
    PollFile* f;
    ~Use() { f->release(); }
  };
  // The poll timeout for the next wait of a read, or an error when the read
  // must not go on.
  Result<int> readWaitLocked() REQUIRES(mu_);

  Mutex mu_;
  // Closed (and set to -1) under mu_ once no operation uses it; read without
  // the lock by an operation, whose use keeps it open.
  int fd_;
  int users_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  bool hasDeadline_ GUARDED_BY(mu_) = false;
  bool writesHeld_ GUARDED_BY(mu_) = false;
  Clock::time_point deadline_ GUARDED_BY(mu_){};
  // Fired on every deadline change and on close; drained by the reader.
  UniqueFd readWake_;
  // Fired once on close and never drained, so every writer sees it.
  UniqueFd closeWake_;
  // Fired by holdWrites, drained by releaseWrites.
  UniqueFd holdWake_;
};

}  // namespace dudave::os
