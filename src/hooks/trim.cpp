// Trimming a hook file that has been read to its end, and carrying over the
// lines that writers still append to the old file.
#include "hooks/trim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "hooks/cursor.h"
#include "hooks/store.h"
#include "sys/io.h"
#include "sys/path.h"
#include "sys/tempfile.h"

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
    if (!sys::writeAll(out, std::string_view(buf.data(), n))) return false;
    from += static_cast<int64_t>(n);
  }
  return true;
}

}  // namespace

Result<int64_t> lastLines(int fd, int64_t off, int keep) {
  if (keep <= 0 || off <= 0) return 0;
  std::vector<char> buf(Piece);
  int found = 0;
  // Scanned backwards from off-2: the byte at off-1 ends the last line.
  int64_t end = off - 1;
  while (end > 0) {
    int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(Piece));
    size_t n = static_cast<size_t>(end - start);
    auto r = preadFull(fd, buf.data(), n, start);
    if (!r) return fail(r.error());
    if (*r != n) return fail("short read");
    for (size_t i = n; i-- > 0;) {
      if (buf[i] != '\n') continue;
      if (++found == keep) return off - (start + static_cast<int64_t>(i) + 1);
    }
    end = start;
  }
  return off;
}

void Store::trim(std::string_view src, const std::string& path, int fd, cursor& cur) {
  std::lock_guard lk(mu);
  const int64_t off = cur.off;
  auto kept = lastLines(fd, off, Keep);
  // A file of Keep lines or fewer would be copied whole under a new
  // generation, again after every grace while it stays over the limit; the
  // second such trim makes every position a subscriber remembered from
  // before it unmappable, and its missed lines would be skipped.
  if (!kept || *kept == off) return;

  // The path may name another file by now (replaced since the poll); that
  // one is not ours to cut.
  sys::UniqueFd oldF(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!oldF) return;
  struct stat st;
  if (::fstat(oldF.get(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != cur.ino) return;

  mode_t perm = 0644;
  if (::fstat(fd, &st) == 0) perm = st.st_mode & 0777;

  auto tmp = sys::createTemp(sys::dirName(path), "." + sys::baseName(path) + ".trim-");
  if (!tmp) return;
  auto& [tf, tmpPath] = *tmp;
  bool ok = copyRange(fd, tf.get(), off - *kept, off) && ::fchmod(tf.get(), perm) == 0 && ::fstat(tf.get(), &st) == 0;
  const uint64_t newIno = static_cast<uint64_t>(st.st_ino);
  if (::close(tf.release()) != 0) ok = false;
  if (!ok || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return;
  }

  uint64_t g = bumpLocked(src, newIno, trimRec{cur.gen, 0, off, off - *kept});
  cur.ino = newIno;
  cur.gen = g;
  // The kept part was delivered already: reading goes on at its end.
  cur.off = *kept;
  cur.old = drain{std::move(oldF), off, std::chrono::steady_clock::now() + Grace};
  if (cur.old->step(path)) cur.old.reset();
}

bool drain::step(const std::string& path) {
  struct stat st;
  if (::fstat(f.get(), &st) == 0 && st.st_size > pos) {
    // Bounded like every read of a hook file; the rest waits for the next step.
    size_t n = static_cast<size_t>(std::min<int64_t>(st.st_size - pos, MaxRead));
    std::string buf(n, '\0');
    auto r = preadFull(f.get(), buf.data(), n, pos);
    if (r) {
      buf.resize(*r);
      size_t lf = buf.rfind('\n');
      if (lf != std::string::npos) {
        // Not created: when the new file is gone, the lines have nowhere to go.
        sys::UniqueFd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
        if (out && sys::writeAll(out.get(), std::string_view(buf.data(), lf + 1)))
          pos += static_cast<int64_t>(lf + 1);
      }
    }
  }
  if (std::chrono::steady_clock::now() > until) {
    f.reset();
    return true;
  }
  return false;
}

std::optional<int64_t> Store::mapOffset(std::string_view src, uint64_t from, uint64_t to, int64_t off) {
  std::lock_guard lk(mu);
  auto it = recs_.find(src);
  if (it == recs_.end() || !it->second.Trim) return std::nullopt;
  const trimRec& t = *it->second.Trim;
  if (t.From != from || t.To != to) return std::nullopt;
  return std::max<int64_t>(0, std::min(off, t.Size) - t.Cut);
}

int64_t Store::rebase(std::string_view src, uint64_t from, uint64_t to, int64_t off, int64_t fallback) {
  return mapOffset(src, from, to, off).value_or(fallback);
}

}  // namespace dudave::hooks
