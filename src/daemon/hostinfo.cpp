/*
 * Gathers what the hello reply says about the host and resolves the login PATH that it and other
 * callers use. A login shell prints its PATH behind a marker, and PathCache keeps the answer; get
 * reuses it, while probe replaces it. An EarlyPath runs the same probe on its own thread, and
 * PathCache hands its answer to one probe call. Two separate mutexes guard the cached text and the
 * adopted probe.
 */
#include "daemon/hostinfo.h"

#include <sys/stat.h>

#include "sys/io.h"
#include "sys/path.h"
#include "sys/process.h"
#include "sys/thread.h"
#include "sys/userenv.h"

namespace dudave::daemon {

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string readOrEmpty(const std::string& path) {
  auto r = sys::readFile(path);
  return r ? *r : std::string();
}

}  // namespace

std::string expand(const std::string& p) {
  if (p.empty() || p == "~") return sys::homeDir();
  if (p.starts_with("~/")) return sys::joinPath({sys::homeDir(), std::string_view(p).substr(2)});
  // Only "~" and "~/" are special: "~bob/x" matches neither and is taken as a relative name under
  // our own home.
  if (p.starts_with("/")) return p;
  return sys::joinPath({sys::homeDir(), p});
}

std::string findOnLoginPath(const std::string& name, const std::string& dirs) {
  if (dirs.empty()) return "";
  size_t i = 0;
  for (;;) {
    size_t j = dirs.find(':', i);
    // For "/usr/bin::/bin" the first pass has i=0, j=8; the second has i=9, j=9, an empty element,
    // which expand turns into the home directory.
    std::string elem = dirs.substr(i, j == std::string::npos ? std::string::npos : j - i);
    std::string cand = sys::joinPath({expand(elem), name});
    struct stat st;
    // The regular-file test matters because directories normally carry execute bits too.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
    if (j == std::string::npos) return "";
    i = j + 1;
  }
}

std::string loginPATH(std::chrono::milliseconds limit) {
  static constexpr std::string_view marker = "DUDAVE_PATH=";
  sys::ProcessOptions opts;
  opts.argv = {sys::loginShell(), "-l", "-c", R"(printf 'DUDAVE_PATH=%s\n' "$PATH")"};
  opts.discardStderr = true;
  opts.limit = limit;
  // A failed start, an exit status or a timeout all leave whatever output
  // arrived; the marker line alone decides.
  auto run = sys::runProcess(opts);
  if (run) {
    std::string_view out = run->out;
    while (!out.empty()) {
      size_t nl = out.find('\n');
      std::string_view line = out.substr(0, nl);
      // Profile scripts may print lines of their own, so lines without the marker are passed over.
      // A marker with nothing after it is skipped too, which lets an empty PATH reach the
      // fallback.
      if (line.starts_with(marker) && line.size() > marker.size()) return std::string(line.substr(marker.size()));
      if (nl == std::string_view::npos) break;
      out.remove_prefix(nl + 1);
    }
  }
  return sys::envOr("PATH", FallbackPATH);
}

std::string prettyName(std::string_view text) {
  static constexpr std::string_view key = "PRETTY_NAME=";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr takes all that remains.
    std::string_view line = trimSpace(text.substr(0, nl));
    if (line.starts_with(key)) {
      std::string_view v = trimSpace(line.substr(key.size()));
      size_t b = v.find_first_not_of("\"'");
      // A value that is empty or only quotes counts as no name, so osName goes on to the kernel's
      // files.
      if (b == std::string_view::npos) return "";
      size_t e = v.find_last_not_of("\"'");
      return std::string(v.substr(b, e - b + 1));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

std::string osName() {
  if (auto rel = sys::readFile("/etc/os-release")) {
    std::string name = prettyName(*rel);
    if (!name.empty()) return name;
  }
  std::string joined = std::string(trimSpace(readOrEmpty("/proc/sys/kernel/ostype"))) + " " +
                       std::string(trimSpace(readOrEmpty("/proc/sys/kernel/osrelease")));
  std::string kernel(trimSpace(joined));
  return kernel.empty() ? "linux" : kernel;
}

std::vector<std::string> capabilities(const Config& cfg) {
  if (!cfg.exe.empty() && cfg.lockFd >= 0) return Capabilities;
  return {};
}

std::string PathCache::get() {
  std::lock_guard lk(mu_);
  if (path_.empty()) path_ = loginPATH();
  return path_;
}

void PathCache::set(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

std::unique_ptr<EarlyPath> EarlyPath::start() {
  std::unique_ptr<EarlyPath> e(new EarlyPath());
  // The thread keeps a raw pointer to the heap object, which stays put when the unique_ptr is
  // moved; the destructor's join keeps it alive until the thread has ended.
  auto t = sys::startThread([p = e.get()] { p->path_ = loginPATH(); });
  if (!t) return nullptr;
  e->thread_ = std::move(*t);
  return e;
}

std::string EarlyPath::take() {
  // The join must come before path_ is read, since the thread writes it without a lock. The text
  // is moved out, so the answer can be taken once.
  if (thread_.joinable()) thread_.join();
  return std::move(path_);
}

EarlyPath::~EarlyPath() {
  // Destroying a std::thread that is still joinable ends the process, so a probe nobody took is
  // waited for here.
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
    // Moving the pointer out leaves early_ null, so a second caller starts its own probe, and the
    // wait in take happens with earlyMu_ released.
    early = std::move(early_);
  }
  std::string p = early ? early->take() : loginPATH();
  set(p);
  return p;
}

json::Value helloInfo(const Config& cfg, PathCache& paths) {
  std::string p = paths.probe();
  json::Value agents = json::Value::object();
  for (const char* name : {"agy", "claude", "codex"}) {
    std::string found = findOnLoginPath(name, p);
    agents[name] = found.empty() ? json::Value(nullptr) : json::Value(found);
  }
  return json::object({
      {"protocol", Protocol},
      {"version", cfg.version},
      {"build", cfg.build},
      {"capabilities", capabilities(cfg)},
      {"os", OS},
      {"arch", Arch},
      {"home", sys::homeDir()},
      {"shell", sys::loginShell()},
      {"agents", agents},
      {"os_name", osName()},
  });
}

}  // namespace dudave::daemon
