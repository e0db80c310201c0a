/*
 * Shares one descriptor between threads by counting the operations that use it. An operation takes
 * a use under the mutex, then makes its system calls without the lock. Blocking reads and full
 * writes loop: check the state under the lock, try the call, and on EAGAIN poll the descriptor
 * together with eventfds. State changes are stored before their eventfd fires, so a woken thread
 * finds the new state at its next check. Closing refuses new uses, and the last use to end closes
 * the descriptor.
 */
#include "os/pollfile.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/deadline.h"

namespace dudave::os {

namespace {

void fireWake(int efd) {
  uint64_t one = 1;
  // A full counter is still readable, which is all a waiter needs.
  while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// One read resets the counter to zero however often it was fired. On an empty counter it fails
// with EAGAIN and the loop ends.
void drainWake(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

std::unexpected<Error> closedError() { return fail("use of closed file", EBADF, ErrorKind::Closed); }

// Blocks until one of the descriptors is ready or `timeoutMs` ran out;
// interruptions only shorten the wait, since every caller re-checks. True
// when a wake descriptor fired.
bool waitFor(int fd, short events, int wake, int timeoutMs, int wake2 = -1) {
  // With wake2 at -1 the third entry is not polled and its revents stays 0, so the test below can
  // include it.
  struct pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {wake2, POLLIN, 0}};
  return ::poll(p, wake2 >= 0 ? 3 : 2, timeoutMs) > 0 && ((p[1].revents | p[2].revents) & POLLIN);
}

std::unexpected<Error> heldError() { return fail("writes held", EAGAIN, ErrorKind::Held); }

}  // namespace

Result<std::unique_ptr<PollFile>> PollFile::make(UniqueFd fd) {
  if (!setNonblock(fd.get(), true)) return fail(sysError(errno, "set non-blocking"));
  // The eventfds must be non-blocking: they are drained with mu_ held, and a blocking read of an
  // empty one would stall every other user.
  UniqueFd rw(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!rw) return fail(sysError(errno, "eventfd"));
  UniqueFd cw(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cw) return fail(sysError(errno, "eventfd"));
  UniqueFd hw(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!hw) return fail(sysError(errno, "eventfd"));
  return std::unique_ptr<PollFile>(new PollFile(std::move(fd), std::move(rw), std::move(cw), std::move(hw)));
}

PollFile::PollFile(UniqueFd fd, UniqueFd readWake, UniqueFd closeWake, UniqueFd holdWake)
    : fd_(fd.release()),
      readWake_(std::move(readWake)),
      closeWake_(std::move(closeWake)),
      holdWake_(std::move(holdWake)) {}

PollFile::~PollFile() {
  // No operation can be running: its caller would still hold this object.
  if (fd_ >= 0) ::close(fd_);
}

bool PollFile::acquire() {
  std::lock_guard lk(mu_);
  // Once closing_ is set users_ can only fall, so it reaches zero for good.
  if (closing_) return false;
  ++users_;
  return true;
}

void PollFile::release() {
  std::lock_guard lk(mu_);
  // With two operations running at close(), the first release leaves users_ at 1 and the second
  // closes the descriptor.
  if (--users_ == 0 && closing_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PollFile::close() {
  std::lock_guard lk(mu_);
  if (closing_) return;
  closing_ = true;
  fireWake(readWake_.get());
  fireWake(closeWake_.get());
  if (users_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<int> PollFile::readWaitLocked() {
  if (closing_) return closedError();
  // To poll, -1 means no time limit; 0 from pollMillis is an expired deadline and becomes an
  // error, not a wait.
  if (!hasDeadline_) return -1;
  int ms = pollMillis(deadline_);
  if (ms == 0) return fail("i/o timeout", ETIMEDOUT, ErrorKind::Deadline);
  return ms;
}

Result<size_t> PollFile::read(char* buf, size_t n) {
  if (!acquire()) return closedError();
  Use use{this};
  bool woken = false;
  for (;;) {
    Result<int> timeout;
    {
      std::lock_guard lk(mu_);
      // Drained under the lock: a change made after this fires the eventfd
      // again, so the next poll cannot miss it.
      if (woken) drainWake(readWake_.get());
      timeout = readWaitLocked();
    }
    if (!timeout) return fail(timeout.error());
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(sysError(errno, "read"));
    woken = waitFor(fd_, POLLIN, readWake_.get(), *timeout);
  }
}

bool PollFile::waitReadable(std::chrono::milliseconds most) {
  // After close() the answer is true, so that the read that follows reports the error.
  if (!acquire()) return true;
  Use use{this};
  // Only a timeout gives 0. An interrupted poll gives -1 and counts as true, which costs the
  // caller one early read.
  struct pollfd p[2] = {{fd_, POLLIN, 0}, {readWake_.get(), POLLIN, 0}};
  // The wake descriptor is left for the read to drain.
  return ::poll(p, 2, static_cast<int>(most.count())) != 0;
}

Status PollFile::writeAll(std::string_view data, size_t* written) {
  size_t dummy = 0;
  size_t& done = written ? *written : dummy;
  // Set before the first way out, so the caller's count is valid even when the file is already
  // closed.
  done = 0;
  if (!acquire()) return closedError();
  Use use{this};
  while (done < data.size()) {
    {
      // Checked before each write, not just once: if 60 of 100 bytes went out and a hold ends the
      // wait, the caller gets Held with a count of 60.
      std::lock_guard lk(mu_);
      if (closing_) return closedError();
      if (writesHeld_) return heldError();
    }
    ssize_t r = ::write(fd_, data.data() + done, data.size() - done);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(sysError(errno, "write"));
    // The result is not needed, as the loop checks both flags again.
    waitFor(fd_, POLLOUT, closeWake_.get(), -1, holdWake_.get());
  }
  return {};
}

Result<size_t> PollFile::tryWrite(std::string_view data) {
  if (!acquire()) return closedError();
  Use use{this};
  {
    std::lock_guard lk(mu_);
    if (writesHeld_) return size_t{0};
  }
  for (;;) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return size_t{0};
    return fail(sysError(errno, "write"));
  }
}

Status PollFile::setReadDeadline(Clock::time_point t) {
  std::lock_guard lk(mu_);
  if (closing_) return closedError();
  hasDeadline_ = true;
  deadline_ = t;
  // Fired with the lock still held, so a reader cannot drain this wake without also seeing the new
  // deadline.
  fireWake(readWake_.get());
  return {};
}

Status PollFile::clearReadDeadline() {
  std::lock_guard lk(mu_);
  if (closing_) return closedError();
  hasDeadline_ = false;
  fireWake(readWake_.get());
  return {};
}

void PollFile::holdWrites() {
  std::lock_guard lk(mu_);
  if (writesHeld_) return;
  writesHeld_ = true;
  fireWake(holdWake_.get());
}

void PollFile::releaseWrites() {
  std::lock_guard lk(mu_);
  if (!writesHeld_) return;
  writesHeld_ = false;
  // Left undrained, it would make every later wait for room return at once and the writer spin.
  drainWake(holdWake_.get());
}

Result<int> PollFile::ioctl(unsigned long request, void* arg) {
  if (!acquire()) return fail(sysError(EINVAL));
  int r = ::ioctl(fd_, request, arg);
  // Saved first, because release() may close the descriptor and overwrite errno.
  int err = errno;
  release();
  if (r < 0) return fail(sysError(err));
  return r;
}

Result<int> PollFile::dup() {
  if (!acquire()) return closedError();
  int r = ::dup(fd_);
  int err = errno;
  release();
  if (r < 0) return fail(sysError(err, "dup"));
  return r;
}

}  // namespace dudave::os
