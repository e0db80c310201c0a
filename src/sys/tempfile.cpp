/*
 * Creates uniquely named files by drawing a random 32-bit suffix and letting the exclusive open
 * decide whether the name was free.
 */
#include "sys/tempfile.h"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "sys/path.h"

namespace dudave::sys {

namespace {

uint32_t randomSuffix() {
  uint32_t v;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  // Without the kernel's pool (early boot) a clash is only a retry.
  static thread_local std::minstd_rand gen(std::random_device{}());
  return static_cast<uint32_t>(gen());
}

}  // namespace

Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, const std::string& prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath({dir, prefix + std::to_string(randomSuffix())});
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), path};
    // Only a name clash earns another draw; a missing directory or denied access fails at once,
    // and the 10,001st clash in a row gives up.
    if (errno != EEXIST || attempt >= 10'000) return fail(sysError(errno, "open " + joinPath({dir, prefix + "*"})));
  }
}

}  // namespace dudave::sys
