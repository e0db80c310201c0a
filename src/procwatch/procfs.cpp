#include "procwatch/procfs.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace dudave::procwatch::procfs {

PidPath::PidPath(int pid, std::string_view leaf) {
  static constexpr std::string_view prefix = "/proc/";
  char* p = buf_;
  char* end = buf_ + sizeof buf_ - 1;
  std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  p = std::to_chars(p, end, pid).ptr;
  if (!leaf.empty() && static_cast<size_t>(end - p) > leaf.size()) {
    *p++ = '/';
    std::memcpy(p, leaf.data(), leaf.size());
    p += leaf.size();
  }
  *p = '\0';
}

namespace {

// The whole content from offset 0, by pread: the kernel builds a /proc
// file afresh for a read at its start, so a kept descriptor reads as fresh
// as a new open. Reuses the buffer's capacity, and leaves the new bytes
// unset rather than clearing them before every small read.
bool readWhole(int fd, std::string& buf) {
  buf.clear();
  size_t want = std::max<size_t>(buf.capacity(), 4096);
  bool ok = true;
  bool ended = false;
  while (ok && !ended) {
    size_t have = buf.size();
    buf.resize_and_overwrite(std::max(want, have * 2), [&](char* p, size_t n) {
      size_t len = have;
      while (len < n) {
        ssize_t r = ::pread(fd, p + len, n - len, static_cast<off_t>(len));
        if (r < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        if (r == 0) {
          ended = true;
          break;
        }
        len += static_cast<size_t>(r);
      }
      return len;
    });
  }
  return ok;
}

}  // namespace

bool readInto(const char* path, std::string& buf) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  return fd && readWhole(fd.get(), buf);
}

std::string_view statHead(int pid, StatBuf& buf) {
  UniqueFd fd(::open(PidPath(pid, "stat").cStr(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.bytes, sizeof buf.bytes);
    if (r >= 0) return {buf.bytes, static_cast<size_t>(r)};
    if (errno != EINTR) return {};
  }
}

bool readLinkInto(int dirfd, const char* path, std::string& out) {
  if (out.capacity() < 256) out.reserve(256);
  out.resize(out.capacity());
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, path, out.data(), out.size());
    if (n < 0) return false;
    // A target that fills the buffer may have been cut: try again larger.
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    out.resize(out.size() * 2);
  }
}

std::string_view statComm(std::string_view stat) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

bool KeptFile::open(const char* path) {
  close();
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

void KeptFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

KeptFile& KeptFile::operator=(KeptFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

bool KeptFile::read(std::string& buf) {
  if (fd_ < 0) return false;
  size_t want = std::max<size_t>(buf.capacity(), 4096);
  for (;;) {
    bool ok = true, full = false;
    buf.resize_and_overwrite(want, [&](char* p, size_t n) {
      for (;;) {
        ssize_t r = ::pread(fd_, p, n, 0);
        if (r >= 0) {
          full = static_cast<size_t>(r) == n;
          return static_cast<size_t>(r);
        }
        if (errno != EINTR) {
          ok = false;
          return size_t{0};
        }
      }
    });
    if (!ok || !full) return ok;
    want *= 2;
  }
}

std::string_view KeptFile::head(StatBuf& buf) {
  if (fd_ < 0) return {};
  for (;;) {
    ssize_t r = ::pread(fd_, buf.bytes, sizeof buf.bytes, 0);
    if (r > 0) return {buf.bytes, static_cast<size_t>(r)};
    if (r == 0 || errno != EINTR) return {};
  }
}

bool cpuTime(int pid, uint64_t& ns) {
  if (pid < 1) return false;
  // The kernel's clock id for a whole process's scheduler time, as
  // clock_getcpuclockid makes it, without the extra call that function
  // spends checking that the process exists: the read itself fails then.
  constexpr int cpuClockSched = 2;
  auto id = static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | cpuClockSched);
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return false;
  ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  return true;
}

int openDir(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace dudave::procwatch::procfs
