// Trimming a hook file that has been read to its end, and carrying over the
// lines that writers still append to the old file.
#include "hooks/trim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "hooks/cursor.h"
#include "hooks/store.h"
#include "os/io.h"
#include "os/tempfile.h"

namespace dudave::hooks {

namespace {

// Files are read and copied in pieces of this size, so that a hook file of
// any length costs bounded memory.
constexpr size_t Piece = 64 * 1024;

// pread until `n` bytes or the end; the count read.
Result<size_t> preadFull(int fd, char* buf, size_t n, int64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError(errno, "read"));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Copies bytes [from, to) of `in` to the end of `out`; false on any short
// read or failed write.
bool copyRange(int in, int out, int64_t from, int64_t to) {
  std::vector<char> buf(Piece);
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<int64_t>(to - from, static_cast<int64_t>(Piece)));
    auto r = preadFull(in, buf.data(), n, from);
    if (!r || *r != n) return false;
    if (!os::writeAll(out, std::string_view(buf.data(), n))) return false;
    from += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

Result<int64_t> lastLines(int fd, int64_t off, int keep, int64_t maxBytes) {
  if (keep <= 0 || off <= 0 || maxBytes <= 0) return 0;
  std::vector<char> buf(Piece);
  int found = 0;
  // The start of the longest kept part found so far: off keeps nothing.
  int64_t start = off;
  // Scanned backwards from off-2 (the byte at off-1 ends the last line),
  // down to the line feed before the furthest start that maxBytes allows.
  const int64_t lowest = std::max<int64_t>(0, off - 1 - maxBytes);
  int64_t end = off - 1;
  while (end > lowest) {
    int64_t from = std::max(lowest, end - static_cast<int64_t>(Piece));
    size_t n = static_cast<size_t>(end - from);
    auto r = preadFull(fd, buf.data(), n, from);
    if (!r) return fail(r.error());
    if (*r != n) return fail("short read");
    for (size_t i = n; i-- > 0;) {
      if (buf[i] != '\n') continue;
      start = from + static_cast<int64_t>(i) + 1;
      if (++found == keep) return off - start;
    }
    end = from;
  }
  // Fewer lines than keep: all of them when they fit.
  if (lowest == 0 && off <= maxBytes) return off;
  // The file must still hold what was read: a trim of a shorter file would
  // copy what is not there.
  char last;
  auto r = preadFull(fd, &last, 1, off - 1);
  if (!r) return fail(r.error());
  if (*r != 1) return fail("short read");
  return off - start;
}

std::optional<std::string> trimTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    // Replacing the link would cut off whoever writes to the file it names.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    target = real;
    ::free(real);
    char* dir = ::realpath(dirName(path).c_str(), nullptr);
    if (!dir) return std::nullopt;
    const bool here = dirName(target) == dir;
    ::free(dir);
    if (!here || ::lstat(target.c_str(), &st) != 0) return std::nullopt;
  }
  // Another user's file would become ours, and its writer could no longer
  // append to it.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return target;
}

bool Store::trim(std::string_view src, const std::string& path, int fd, Cursor& cur) {
  std::lock_guard lk(mu);
  auto target = trimTarget(path);
  if (!target) return false;
  const int64_t off = cur.off;
  auto kept = lastLines(fd, off, keep, keepBytes);
  // Nothing to cut (Keep lines or fewer within KeepBytes): a copy of the
  // whole file under a new generation, again after every grace while it
  // stays over the limit, would make every position a subscriber remembered
  // from before the second one unmappable.
  if (!kept || *kept == off) return false;

  // The path may name another file by now (replaced since the poll); that
  // one is not ours to cut.
  UniqueFd oldF(::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!oldF) return false;
  struct stat st;
  if (::fstat(oldF.get(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != cur.ino) return false;

  mode_t perm = 0644;
  if (::fstat(fd, &st) == 0) perm = st.st_mode & 0777;

  auto tmp = os::createTemp(dirName(*target), "." + baseName(*target) + ".trim-");
  if (!tmp) return false;
  auto& [tf, tmpPath] = *tmp;
  bool ok = copyRange(fd, tf.get(), off - *kept, off) && ::fchmod(tf.get(), perm) == 0 && ::fstat(tf.get(), &st) == 0;
  const uint64_t newIno = static_cast<uint64_t>(st.st_ino);
  if (::close(tf.release()) != 0) ok = false;
  if (!ok || ::rename(tmpPath.c_str(), target->c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return false;
  }

  uint64_t g = bumpLocked(src, newIno, TrimRec{cur.gen, 0, off, off - *kept});
  cur.ino = newIno;
  cur.gen = g;
  // The kept part was delivered already: reading goes on at its end.
  cur.off = *kept;
  const auto now = monoNow();
  Drain d{std::move(oldF), off, now + grace, *target};
  std::lock_guard dl(drainMu_);
  // A drain of an earlier trim ends here: its grace is over, or this trim
  // could not have begun.
  drains_.erase(std::string(src));
  if (!d.step(now)) drains_.emplace(std::string(src), std::move(d));
  return true;
}

bool Store::draining(std::string_view src) {
  std::lock_guard dl(drainMu_);
  return drains_.find(src) != drains_.end();
}

void Store::stepDrain(std::string_view src) {
  std::lock_guard dl(drainMu_);
  auto it = drains_.find(src);
  if (it != drains_.end() && it->second.step(monoNow())) drains_.erase(it);
}

void Store::endDrains() {
  std::lock_guard dl(drainMu_);
  for (auto& [src, d] : drains_) d.step(Clock::TimePoint::max());
  drains_.clear();
}

bool Drain::step(Clock::TimePoint now) {
  struct stat st;
  // Bounded reads, as for every hook file, until what is complete has moved.
  while (::fstat(f.get(), &st) == 0 && st.st_size > pos) {
    size_t n = static_cast<size_t>(std::min<int64_t>(st.st_size - pos, MaxRead));
    std::string buf(n, '\0');
    auto r = preadFull(f.get(), buf.data(), n, pos);
    if (!r) break;
    buf.resize(*r);
    size_t lf = buf.rfind('\n');
    if (lf == std::string::npos) break;
    // Not created: when the new file is gone, the lines have nowhere to go.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!out || !os::writeAll(out.get(), std::string_view(buf.data(), lf + 1))) break;
    pos += static_cast<int64_t>(lf + 1);
  }
  if (now > until) {
    f.reset();
    return true;
  }
  return false;
}

std::optional<int64_t> Store::mapOffset(std::string_view src, uint64_t from, uint64_t to, int64_t off) {
  std::lock_guard lk(mu);
  auto it = recs_.find(src);
  if (it == recs_.end() || !it->second.trim) return std::nullopt;
  const TrimRec& t = *it->second.trim;
  if (t.from != from || t.to != to) return std::nullopt;
  return std::max<int64_t>(0, std::min(off, t.size) - t.cut);
}

int64_t Store::rebase(std::string_view src, uint64_t from, uint64_t to, int64_t off, int64_t fallback) {
  return mapOffset(src, from, to, off).value_or(fallback);
}

}  // namespace dudave::hooks
