/*
 * Builds a directory path from the top down: mkdirAll recurses for the parent first, then makes
 * the last component itself.
 */
#include "os/dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace dudave::os {

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError(ENOTDIR, "mkdir " + path));
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  // No slash, or one at index 0, ends the recursion: "a" and "/a" have no parent to make. "/a//b/"
  // recurses with "/a".
  if (slash != std::string::npos && slash > 0) {
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) == 0) return {};
  // Kept before isDir, whose stat may overwrite errno.
  int err = errno;
  // Someone else may have made it in the meantime.
  if (isDir(p)) return {};
  return fail(sysError(err, "mkdir " + path));
}

}  // namespace dudave::os
