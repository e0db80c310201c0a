// Whole reads and writes over descriptors: short transfers and EINTR are
// looped here so that no caller has to.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dudave::os {

// Reads until `n` bytes arrived or the stream ended; returns the count read
// (less than n only at end of stream) or the read error.
Result<size_t> readFull(int fd, char* buf, size_t n);

// One read of at most n bytes, retried on EINTR; 0 means end of stream.
Result<size_t> readSome(int fd, char* buf, size_t n);

// The same, waiting in poll(2) until there is something to read, on a
// blocking or a non-blocking descriptor alike. A socket that carries both
// directions wakes a reader blocked in read(2) each time the peer takes
// what we sent (room to write is announced on the same wait queue); poll
// for input sleeps through those, so a keystroke and its echo cost each
// reader one wake-up instead of two.
Result<size_t> readReady(int fd, char* buf, size_t n);

// Writes all of `data`. Sockets are written with MSG_NOSIGNAL so that a gone
// peer is an EPIPE error and never a signal.
Status writeAll(int fd, std::string_view data);

// Writes every byte of the `count` buffers as few system calls as the kernel
// allows, respecting IOV_MAX and resuming after partial writes. `iov` is
// modified in place.
Status writevAll(int fd, struct iovec* iov, size_t count);

// Reads the whole file at `path`.
Result<std::string> readFile(const std::string& path);

}  // namespace dudave::os
