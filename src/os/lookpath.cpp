/*
 * Turns a program name into a path by trying it under the PATH entries in turn until one names a
 * regular file we may execute; a name with a slash skips these checks.
 */
#include "os/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace dudave::os {

namespace {

// The type check matters because directories usually pass X_OK too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (!name.empty()) {
    for (;;) {
      size_t colon = path.find(':');
      std::string dir(path.substr(0, colon));
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (isExecutableFile(cand)) return cand;
      if (colon == std::string_view::npos) break;
      // A trailing colon leaves an empty view for one more pass: "/a:" tries "/a", then ".".
      path.remove_prefix(colon + 1);
    }
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH", ENOENT);
}

}  // namespace dudave::os
