#include "os/ownfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "os/dirs.h"
#include "os/io.h"
#include "os/tempfile.h"

namespace dudave::os {

namespace {

std::string notOurs(const std::string& path, uid_t uid) {
  return path + ": owned by uid " + std::to_string(uid) + ", not by us";
}

}  // namespace

Result<std::string> readOwnFile(const std::string& path, size_t maxBytes) {
  // Non-blocking so that a named pipe opens at once (and is then refused)
  // instead of waiting for a writer; no controlling terminal from a tty put
  // at the path.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return fail(sysError(errno, "open " + path));
  // Checked on what was opened, so that nothing can be swapped in between.
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return fail(sysError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return fail(notOurs(path, st.st_uid));
  const std::string tooBig = path + ": larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return fail(tooBig, EFBIG);

  // The size may change under us (a file still being written): the bound
  // holds for what is read, whatever fstat said.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto r = readSome(f.get(), buf, std::min(sizeof buf, maxBytes - out.size() + 1));
    if (!r) return fail(r.error().wrap(path));
    if (*r == 0) return out;
    out.append(buf, *r);
    if (out.size() > maxBytes) return fail(tooBig, EFBIG);
  }
}

Status writeOwnFile(const std::string& path, std::string_view data, mode_t mode) {
  // A fixed temporary name could be a link planted by anyone who can write
  // here, and opening it would write through to its target.
  auto tmp = createTemp(dirName(path), "." + baseName(path) + ".*.tmp", mode);
  if (!tmp) return fail(tmp.error());
  auto& [f, tmpPath] = *tmp;
  Status st = writeAll(f.get(), data);
  if (!st) st = fail(st.error().wrap(tmpPath));
  // A failed close may mean the bytes never reached the disk.
  if (::close(f.release()) != 0 && st) st = fail(sysError(errno, "close " + tmpPath));
  if (st && ::rename(tmpPath.c_str(), path.c_str()) != 0) st = fail(sysError(errno, "rename " + path));
  if (!st) ::unlink(tmpPath.c_str());
  return st;
}

Status ownDir(const std::string& dir, mode_t create, mode_t widest) {
  // Checked and changed through one descriptor that did not follow a link,
  // so that what is checked is what is changed.
  auto openDir = [&] { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
  UniqueFd fd = openDir();
  int err = fd ? 0 : errno;
  if (!fd) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
      if (auto made = mkdirAll(dir, create); !made) return made;
      fd = openDir();
      err = fd ? 0 : errno;
    } else if (err == ENOENT) {
      // Another of our processes (two commands starting at once) made it
      // between our open and our look: open what it made.
      fd = openDir();
      err = fd ? 0 : errno;
    }
  }
  if (!fd) {
    // A link, even to a directory of ours, could be turned elsewhere.
    if (err == ELOOP || err == ENOTDIR) return fail(dir + ": not a directory", ENOTDIR);
    return fail(sysError(err, "open " + dir));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(sysError(errno, "stat " + dir));
  if (st.st_uid != ::geteuid()) return fail(notOurs(dir, st.st_uid));
  // Whoever may write in a directory may replace what we keep there.
  const mode_t perm = st.st_mode & 07777;
  const mode_t want = (perm & widest & 0777) | 0700;
  if (perm != want && ::fchmod(fd.get(), want) != 0) return fail(sysError(errno, "chmod " + dir));
  return {};
}

}  // namespace dudave::os
