// The user's login PATH: probed from a login shell (which takes its time, so
// the answer is cached, and an upgraded program probes early), and finding a
// program on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"

namespace dudave::daemon {

// How long a login shell may take to tell its PATH.
inline constexpr std::chrono::milliseconds LoginPathLimit{5'000};

// The fixed PATH when neither a login shell nor our environment gives one.
inline constexpr const char* FallbackPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The first regular file named `name` with any execute bit set in the
// colon-separated `dirs` (each element expanded, links followed), as the
// element joined with the name; empty when there is none.
std::string findOnLoginPath(const std::string& name, const std::string& dirs);

// The PATH that a login shell of the user sets, probed afresh: the marker line
// of the shell's output, else our own PATH, else FallbackPath. A probe still
// running at `limit` (on `clock`) is killed with its whole process group.
std::string probeLoginPath(std::chrono::milliseconds limit = LoginPathLimit, const Clock& clock = Clock::real());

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
  std::string get() EXCLUDES(mu_);
  // Replaces the cached PATH with a newer probe's.
  void set(std::string path) EXCLUDES(mu_);

  // A probe already running, whose answer the next `probe` takes.
  void adopt(std::unique_ptr<EarlyPath> early) EXCLUDES(earlyMu_);
  // A fresh probe's answer, stored as the cached PATH: an adopted one's
  // once, else a new one's.
  std::string probe() EXCLUDES(mu_, earlyMu_);

 private:
  Mutex mu_;
  std::string path_ GUARDED_BY(mu_);
  Mutex earlyMu_;
  std::unique_ptr<EarlyPath> early_ GUARDED_BY(earlyMu_);
};

}  // namespace dudave::daemon
