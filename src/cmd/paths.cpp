/*
 * Derives the daemon's per-user paths from the home directory and identifies the running
 * executable. The path functions nest, each adding one part to the one before, and ownSockDir
 * checks the two directories they name. buildID hashes the file that exePath finds; both report
 * failure as an empty string.
 */
#include "cmd/paths.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "daemon/hello.h"
#include "os/io.h"
#include "os/ownfiles.h"
#include "os/userenv.h"

namespace dudave::cmd {

std::string versionLine() {
  return std::string("dudave ") + Version + " protocol " + std::to_string(daemon::Protocol) + " " + daemon::OS + "/" +
         daemon::Arch;
}

Status requireHome() {
  if (os::homeDir().empty()) return fail("HOME is not set");
  return {};
}

Status ownSockDir() {
  // $HOME/.kelmo holds the browser shim's directory and the agents' hook
  // logs as well, so it is checked like the socket directory; it may be
  // readable by others, never writable by them.
  if (auto st = os::ownDir(kelmoDir(), 0700, 0755); !st) return st;
  // The parent comes first because the socket directory lies inside it; if the parent fails, the
  // inner one is not touched.
  return os::ownDir(sockDir(), 0700, 0700);
}

std::string kelmoDir() { return joinPath({os::homeDir(), ".kelmo"}); }
std::string sockDir() { return joinPath({kelmoDir(), "dudave"}); }
std::string sockPath() { return joinPath({sockDir(), "dudave.sock"}); }

std::string trimDeleted(const std::string& path) {
  static const std::string suffix = " (deleted)";
  // The length test keeps the subtraction from wrapping on short paths. "/bin/x (deleted)" has 16
  // characters and the suffix 10, so the comparison starts at 6 and "/bin/x" is left.
  if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
    return path.substr(0, path.size() - suffix.size());
  return path;
}

std::string exePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither ends the text with a null nor reports truncation, so a completely filled
  // buffer may hold a cut path and counts as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return trimDeleted(std::string(buf, static_cast<size_t>(n)));
}

std::string buildID() {
  std::string path = exePath();
  if (path.empty()) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  UniqueFd f(fd);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  char buf[65536];
  for (;;) {
    auto r = os::readSome(fd, buf, sizeof buf);
    // A read error gives up the whole result, since a hash of part of the file would look like a
    // valid id.
    if (!r) return "";
    if (*r == 0) break;
    crypto_hash_sha256_update(&st, reinterpret_cast<unsigned char*>(buf), *r);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Eight digest bytes give 16 digits, high half first: 0x3f becomes "3f".
  for (int i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace dudave::cmd
