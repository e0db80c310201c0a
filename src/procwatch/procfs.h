// Small readers of /proc for the process watch. A pass opens hundreds of
// tiny files every 1.5 s all day, so these read into buffers the caller keeps
// and list directories without the allocation of opendir.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dudave::procwatch::procfs {

// "/proc/<pid>/<leaf>" (or "/proc/<pid>" for an empty leaf) in a buffer on
// the caller's stack.
class PidPath {
 public:
  PidPath(int pid, std::string_view leaf);
  const char* cStr() const { return buf_; }

 private:
  char buf_[96];
};

// Reads the whole file at `path` into `buf`, reusing its capacity. False on
// any error (buf then holds no useful content).
bool readInto(const char* path, std::string& buf);

// The start of /proc/<pid>/stat, in one read into `buf`; empty on error.
// Only the fields up to the terminal are ever wanted, and the first
// kilobyte always holds them (the command name is at most 64 bytes). Cutting
// the line never moves its last ")": no field after the name holds one.
struct StatBuf {
  char bytes[1024];
};
std::string_view statHead(int pid, StatBuf& buf);

// Reads the target of the symbolic link at `path` (relative to `dirfd`, or
// absolute with AT_FDCWD) into `out`. False on any error.
bool readLinkInto(int dirfd, const char* path, std::string& out);

// Opens a directory for scanDir; -1 on error. The caller closes it.
int openDir(const char* path);

// Calls f(name) for every entry of the open directory `fd` except "." and
// "..", with the names in a stack buffer (valid only during the call).
template <class F>
void scanDir(int fd, F&& f) {
  alignas(struct dirent64) char buf[8192];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) return;  // end, or an error: both end the listing
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      f(name);
    }
  }
}

// The decimal number that `s` is, whole; false when it is not one. A leading
// "+" or "-" is accepted, as the kernel's numbers are read by the rest of the
// system.
template <class T>
bool parseDec(std::string_view s, T& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// The same for unsigned hexadecimal digits, without sign or "0x".
template <class T>
bool parseHex(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// Calls f(pid) for the processes (not threads) of pids `from` to `to`,
// ascending, listing /proc (open as `procDir`) from `from` on instead of
// looking each number up: the kernel places pid P at offset 258 + P of that
// listing. False, having called nothing, when the listing does not begin
// where asked (a kernel that places them otherwise).
template <class F>
bool listPids(int procDir, int from, int to, F&& f) {
  constexpr off_t firstPid = 256 + 2;  // after the named entries, "self" and "thread-self"
  if (from < 1 || to < from || ::lseek(procDir, firstPid + from, SEEK_SET) < 0) return false;
  // Sized to what is asked for (an entry of a pid takes 24 to 32 bytes), as
  // the kernel fills the whole buffer on every call.
  alignas(struct dirent64) char buf[4096];
  size_t want = std::min(sizeof buf, static_cast<size_t>(to - from + 1) * 32 + 64);
  bool first = true;
  for (;;) {
    ssize_t n = ::getdents64(procDir, buf, want);
    if (n <= 0) return true;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      int pid = 0;
      if (!parseDec(std::string_view(d->d_name), pid)) {
        if (first) return false;
        continue;
      }
      if (first && pid < from) return false;
      first = false;
      if (pid > to) return true;
      f(pid);
    }
  }
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits `s` at runs of white space into at most N fields; returns how many
// fields `s` has in all (which may be more than N).
template <size_t N>
size_t fields(std::string_view s, std::string_view (&out)[N]) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (count < N) out[count] = s.substr(start, i - start);
    ++count;
  }
  return count;
}

// The fields of a stat line after the command name, split as `fields` does;
// 0 when the line has no ")". The name is in parentheses and may itself hold
// spaces and parentheses: only the last ")" ends it.
template <size_t N>
size_t statFields(std::string_view stat, std::string_view (&out)[N]) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  return fields(stat.substr(close + 1), out);
}

// The command name of a stat line: from after the first "(" to the last ")";
// empty when either is missing. The same bytes as the comm file, without its
// line end.
std::string_view statComm(std::string_view stat);

// The CPU time that all threads of `pid` have used, in nanoseconds: one
// system call without a path, and it moves whenever any of them has run. A
// process that has not run since the last reading cannot have changed its
// working directory, name or command line by itself. False when there is no
// such process.
bool cpuTime(int pid, uint64_t& ns);

// A /proc file of one process kept open and read again from its start on
// each pass: one system call instead of three, and the descriptor stays
// bound to the process it was opened for, so a read fails once that process
// has ended even when its pid already belongs to another.
class KeptFile {
 public:
  // False when the file cannot be opened (no such process, or not ours).
  bool open(int pid, std::string_view leaf) { return open(PidPath(pid, leaf).cStr()); }
  bool open(const char* path);
  bool isOpen() const { return fd_ >= 0; }
  void close();
  // The whole content, fresh, from one read: the kernel builds the file
  // afresh for each, so content read in pieces could join two moments (a
  // command line half from before an exec, half from after). A buffer the
  // content fills is made larger and the read made again. False when the
  // process is gone.
  bool read(std::string& buf);
  // The start of a stat file, as statHead gives it; empty when gone.
  std::string_view head(StatBuf& buf);

  KeptFile() = default;
  KeptFile(KeptFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  KeptFile& operator=(KeptFile&& o) noexcept;
  ~KeptFile() { close(); }

 private:
  int fd_ = -1;
};

}  // namespace dudave::procwatch::procfs
