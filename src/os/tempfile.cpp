/*
 * Draws random names until an exclusive open succeeds on one that nobody has.
 */
#include "os/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/path.h"

namespace dudave::os {

namespace {

uint32_t randomNumber() {
  uint32_t v = 0;
  // Only an interrupted call is repeated; after another failure v may still be 0, and O_EXCL keeps
  // even that name from meeting an existing file.
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v) && errno == EINTR) {
  }
  return v;
}

}  // namespace

Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, const std::string& pattern, mode_t mode) {
  // With "state-*.tmp" and a draw of 7 the name is "state-7.tmp"; "state" alone gives "state7".
  size_t star = pattern.rfind('*');
  std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
  std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath({dir, prefix + std::to_string(randomNumber()) + suffix});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{UniqueFd(fd), path};
    // Only a name that is taken is worth another draw.
    if (errno != EEXIST || attempt >= 10'000) return fail(sysError(errno, "open " + joinPath({dir, pattern})));
  }
}

}  // namespace dudave::os
