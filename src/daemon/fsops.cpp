/*
 * Answers requests to list, stat, read and write host paths, working on the file system directly
 * and keeping no state between calls. Each handler first turns the request's path into a host path
 * through expand, then returns a Reply holding either its fields or an error string. Failed system
 * calls pass through fsErr, which reduces the common ones to short codes. Writing goes through a
 * temporary file and a rename, so the target is never seen half written.
 */
#include "daemon/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/fd.h"
#include "base/path.h"
#include "daemon/expand.h"
#include "json/base64.h"
#include "os/dirs.h"
#include "os/io.h"
#include "os/tempfile.h"

namespace dudave::daemon {

namespace {

Reply sysBad(int err, const std::string& what) { return Reply::fail(fsErr(sysError(err, what))); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Entry {
  std::string name;
  unsigned char type;
};

}  // namespace

// Both permission errors become "eacces"; an errno without a code here is answered with the
// error's full text.
std::string fsErr(const Error& e) {
  switch (e.sys) {
    case ENOENT: return "enoent";
    case ENOTDIR: return "enotdir";
    case EISDIR: return "eisdir";
    case EACCES:
    case EPERM: return "eacces";
    default: return e.text;
  }
}

Reply fsList(const FsArgs& m) {
  std::string path = expand(m.path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysBad(errno, "open " + path);
  // On success the stream owns fd, and closedir closes it; on failure fd is still ours, and errno
  // is saved before the close can change it.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return sysBad(err, "open " + path);
  }

  std::vector<Entry> all;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(dir.get());
    if (!de) {
      if (errno != 0) return sysBad(errno, "readdirent " + path);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // Copied, since the next readdir may overwrite the entry.
    all.push_back({std::string(name), de->d_type});
  }
  // Sorted before the cut, so the limit keeps the first names in byte order: c, a, b with max 2
  // gives a, b and truncated true.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const size_t limit = static_cast<size_t>(m.max > 0 ? m.max : ListDefaultMax);
  const size_t n = std::min(limit, all.size());
  const int dfd = ::dirfd(dir.get());
  json::Value entries = json::Value::array();
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = all[i];
    struct stat st;
    unsigned char type = e.type;
    // Some file systems leave the type unknown; asking without following links keeps a link
    // recognisable as one.
    if (type == DT_UNKNOWN && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    const bool link = type == DT_LNK;
    bool isDir = type == DT_DIR;
    int64_t size = 0;
    // Links are followed here, so a link to a directory has both dir and link true. A dangling
    // link fails the call and stays listed with dir false and size 0.
    if (::fstatat(dfd, e.name.c_str(), &st, link ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
      isDir = S_ISDIR(st.st_mode);
      size = isDir ? 0 : static_cast<int64_t>(st.st_size);
    }
    // An entry is a record: its fields keep this order.
    json::Value rec = json::Value::object();
    rec["name"] = e.name;
    rec["dir"] = isDir;
    rec["size"] = size;
    rec["link"] = link;
    entries.push_back(std::move(rec));
  }
  return Reply::ok(json::object({{"entries", std::move(entries)}, {"truncated", all.size() > limit}}));
}

Reply fsStat(const FsArgs& m) {
  std::string path = expand(m.path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is an answer, not an error; ENOTDIR means a parent component is no directory.
    // As stat follows links, a dangling link counts as missing.
    if (errno == ENOENT || errno == ENOTDIR)
      return Reply::ok(json::object({{"exists", false}, {"dir", false}, {"size", 0}}));
    return sysBad(errno, "stat " + path);
  }
  bool isDir = S_ISDIR(st.st_mode);
  return Reply::ok(
      json::object({{"exists", true}, {"dir", isDir}, {"size", isDir ? 0 : static_cast<int64_t>(st.st_size)}}));
}

Reply fsRead(const FsArgs& m) {
  std::string path = expand(m.path);
  // Non-blocking so that a named pipe without a writer, or a terminal, cannot
  // stall the client link, which serves every pane's keystrokes too; regular
  // files read the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysBad(errno, "open " + path);
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysBad(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) return Reply::fail("eisdir");

  int64_t want = ReadLimit;
  // An explicit maxBytes accepts a partial read, so a larger file is cut; without one, a file
  // above ReadLimit is refused whole.
  if (m.maxBytes) want = std::clamp<int64_t>(*m.maxBytes, 0, ReadLimit);
  else if (st.st_size > ReadLimit) return Reply::fail("efbig");

  std::string data;
  char buf[65536];
  // Bounded by want rather than st_size, since a file may grow after the fstat and a pipe has no
  // useful size.
  while (static_cast<int64_t>(data.size()) < want) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(want - static_cast<int64_t>(data.size()), sizeof buf));
    ssize_t r = ::read(fd, buf, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysBad(errno, "read " + path);
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  // The size comes from the fstat, not from the bytes read, so a client can notice that its data
  // was cut.
  return Reply::ok(json::object({{"data", json::encodeBase64(data)}, {"size", static_cast<int64_t>(st.st_size)}}));
}

Reply fsWrite(const FsArgs& m) {
  std::string target = expand(m.path);
  std::string bytes;
  if (!json::decodeBase64(m.data, bytes)) return Reply::fail("bad data");
  // "/a/b/" names a directory, which a file cannot replace: refused before
  // the parents are made, so that a failed write leaves nothing behind.
  // (Relative paths come out of expand cleaned, without the slash.)
  if (target.ends_with('/')) return Reply::fail("enotdir");

  mode_t perm = NewFileMode;
  struct stat st;
  // A requested mode wins, then the existing target's, then NewFileMode. The mask drops the
  // setuid, setgid and sticky bits: 04755 becomes 0755.
  if (m.mode) perm = static_cast<mode_t>(*m.mode & 0777);
  else if (::stat(target.c_str(), &st) == 0) perm = st.st_mode & 0777;

  std::string dir = dirName(target);
  if (auto r = os::mkdirAll(dir, NewDirMode); !r) return Reply::fail(fsErr(r.error()));

  // A new file next to the target that nobody else can have open.
  auto tmp = os::createTemp(dir, "." + baseName(target) + ".dudave-*");
  if (!tmp) return Reply::fail(fsErr(tmp.error()));
  auto& [file, tmpPath] = *tmp;

  // Each later step runs only while st2 holds no error, so the first failure is the one reported.
  Status st2 = os::writeAll(file.get(), bytes);
  if (!st2) st2 = fail(sysError(st2.error().sys, "write " + tmpPath));
  // Unlike a mode given at creation, fchmod ignores the umask, so perm applies exactly.
  if (st2 && ::fchmod(file.get(), perm) != 0) st2 = fail(sysError(errno, "chmod " + tmpPath));
  // Closed before the rename, so that an error reported only at close still leaves the target
  // untouched; release prevents a second close.
  if (st2 && ::close(file.release()) != 0) st2 = fail(sysError(errno, "close " + tmpPath));
  // The temporary file is in the target's own directory, which lets rename replace the target in
  // one step.
  if (st2 && ::rename(tmpPath.c_str(), target.c_str()) != 0)
    st2 = fail(sysError(errno, "rename " + tmpPath + " " + target));
  if (!st2) {
    // Closes the descriptor if a step before the close failed; after release it has nothing to do.
    file.reset();
    ::unlink(tmpPath.c_str());
    return Reply::fail(fsErr(st2.error()));
  }
  return Reply::ok(json::Value::object());
}

}  // namespace dudave::daemon
