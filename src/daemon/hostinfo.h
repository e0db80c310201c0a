// Facts about the host for the client's hello, and the small services that
// every host operation shares: the user's login PATH (probed from a login
// shell and cached), finding a program on such a PATH, and turning a path
// from the application into a host path.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/config.h"
#include "json/json.h"

namespace dudave::daemon {

inline constexpr int Protocol = 1;

// The one process-wide capability list: `dudave capabilities` prints it, the
// hello reports it, and an upgrade looks for "upgrade" in a candidate's list.
inline const std::vector<std::string> Capabilities = {"upgrade"};

// Names of the build target, as the application knows them.
#if defined(__x86_64__)
inline constexpr const char* Arch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* Arch = "arm64";
#else
#error "unknown target architecture"
#endif
inline constexpr const char* OS = "linux";

// How long a login shell may take to tell its PATH.
inline constexpr std::chrono::milliseconds LoginPathLimit{5'000};

// The fixed PATH when neither a login shell nor our environment gives one.
inline constexpr const char* FallbackPATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The host path for a path from the application: "" and "~" are the home
// directory, "~/rest" and any relative path are taken under it (cleaned), an
// absolute path is used unchanged.
std::string expand(const std::string& p);

// The first regular file named `name` with any execute bit set in the
// colon-separated `dirs` (each element expanded, links followed), as the
// element joined with the name; empty when there is none.
std::string findOnLoginPath(const std::string& name, const std::string& dirs);

// The PATH that a login shell of the user sets, probed afresh: the marker line
// of the shell's output, else our own PATH, else FallbackPATH. A probe still
// running at `limit` is killed with its whole process group.
std::string loginPATH(std::chrono::milliseconds limit = LoginPathLimit);

// The distribution's pretty name, else the kernel's type and release, else
// "linux".
std::string osName();
// The unquoted PRETTY_NAME value of os-release text; empty when there is none.
std::string prettyName(std::string_view text);

// What `capabilities` reports: the whole list when this daemon can replace
// itself (a known executable and a lock descriptor), else an empty list.
std::vector<std::string> capabilities(const Config& cfg);

// A login PATH probe running on a thread of its own from the moment it is
// made. A program that an upgrade started makes one first thing, so that the
// client that reconnects at once does not wait a login shell's start for its
// hello: the probe runs while the sessions are restored.
class EarlyPath {
 public:
  // Null when no thread can be had.
  static std::unique_ptr<EarlyPath> start();
  // The probe's answer, once it has ended.
  std::string take();
  ~EarlyPath();

 private:
  EarlyPath() = default;
  std::thread thread_;
  std::string path_;  // written by thread_ before it ends
};

// The cached login PATH. Its locks stand alone: taken with no other lock
// held, and never while taking another.
class PathCache {
 public:
  // The cached PATH, probing once when none is cached. The probe runs under
  // the lock so that concurrent first callers wait for one probe instead of
  // each starting a login shell.
  std::string get();
  // Replaces the cached PATH with a newer probe's.
  void set(std::string path);

  // A probe already running, whose answer the next `probe` takes.
  void adopt(std::unique_ptr<EarlyPath> early);
  // A fresh probe's answer, stored as the cached PATH: an adopted one's
  // once, else a new one's.
  std::string probe();

 private:
  std::mutex mu_;
  std::string path_;
  std::mutex earlyMu_;
  std::unique_ptr<EarlyPath> early_;
};

// The ten members of the hello reply, keys in byte order. Probes the login
// PATH afresh (`probe`, no lock held) and stores it in `paths`.
json::Value helloInfo(const Config& cfg, PathCache& paths);

}  // namespace dudave::daemon
