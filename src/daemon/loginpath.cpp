/*
 * Finds the user's login PATH by running a login shell, and searches such a PATH for programs.
 * PathCache holds the last answer under mu_, and a probe started early waits under earlyMu_ until
 * a probe call takes it. Both kinds of probe end in probeLoginPath, so they share its fallbacks.
 */
#include "daemon/loginpath.h"

#include <sys/stat.h>

#include "base/path.h"
#include "base/thread.h"
#include "daemon/expand.h"
#include "os/process.h"
#include "os/userenv.h"

namespace dudave::daemon {

std::string findOnLoginPath(const std::string& name, const std::string& dirs) {
  if (dirs.empty()) return "";
  size_t i = 0;
  for (;;) {
    size_t j = dirs.find(':', i);
    std::string elem = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
    std::string cand = joinPath({expand(elem), name});
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
    // The last element has no colon after it, so the search ends only once that element was tried.
    if (j == std::string::npos) return "";
    i = j + 1;
  }
}

std::string probeLoginPath(std::chrono::milliseconds limit, const Clock& clock) {
  static constexpr std::string_view marker = "DUDAVE_PATH=";
  os::ProcessOptions opts;
  opts.argv = {os::loginShell(), "-l", "-c", R"(printf 'DUDAVE_PATH=%s\n' "$PATH")"};
  opts.discardStderr = true;
  opts.limit = limit;
  opts.clock = &clock;
  // A failed start, an exit status or a timeout all leave whatever output
  // arrived; the marker line alone decides.
  auto run = os::runProcess(opts);
  if (run) {
    std::string_view out = run->out;
    while (!out.empty()) {
      size_t nl = out.find('\n');
      std::string_view line = out.substr(0, nl);
      // The size test rejects an empty PATH: the line "DUDAVE_PATH=" is exactly as long as the
      // marker.
      if (line.starts_with(marker) && line.size() > marker.size()) return std::string(line.substr(marker.size()));
      if (nl == std::string_view::npos) break;
      out.remove_prefix(nl + 1);
    }
  }
  return os::envOr("PATH", FallbackPath);
}

std::string PathCache::get() {
  std::lock_guard lk(mu_);
  // An empty path_ means nothing is cached yet.
  if (path_.empty()) path_ = probeLoginPath();
  return path_;
}

void PathCache::set(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

std::unique_ptr<EarlyPath> EarlyPath::start() {
  std::unique_ptr<EarlyPath> e(new EarlyPath());
  // The lambda writes through a raw pointer, so the object must outlive the thread; take and the
  // destructor both join it.
  auto t = startThread([p = e.get()] { p->path_ = probeLoginPath(); });
  if (!t) return nullptr;
  e->thread_ = std::move(*t);
  return e;
}

std::string EarlyPath::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(path_);
}

EarlyPath::~EarlyPath() {
  if (thread_.joinable()) thread_.join();
}

void PathCache::adopt(std::unique_ptr<EarlyPath> early) {
  std::lock_guard lk(earlyMu_);
  early_ = std::move(early);
}

std::string PathCache::probe() {
  std::unique_ptr<EarlyPath> early;
  {
    std::lock_guard lk(earlyMu_);
    // The lock covers only this move, so adopt is not held up while the probe finishes.
    early = std::move(early_);
  }
  std::string p = early ? early->take() : probeLoginPath();
  set(p);
  return p;
}

}  // namespace dudave::daemon
