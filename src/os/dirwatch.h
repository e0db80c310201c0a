// Being told when files in one directory change, instead of looking at them
// on a timer: a follower of a few files then costs nothing while nobody
// writes them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fd.h"

namespace dudave::os {

class DirWatch {
 public:
  // Watches `dir` for files written, made, renamed, removed or changed in
  // their attributes. Without inotify, or without the directory, the watch
  // is not ok() and tells nothing.
  explicit DirWatch(const std::string& dir);
  bool ok() const { return ok_; }
  // Whether every change is told: false when the directory or a watched
  // file lies on a filesystem that other hosts may write to (NFS, SMB, a
  // FUSE mount...), where only this host's writes are, or when that cannot
  // be told.
  bool complete() const { return ok_ && complete_; }

  // Also watches the file at `path` itself (through a symbolic link, where
  // the directory's watch sees nothing of the target's writes); false when
  // there is none. A file replaced since is watched again by a new call.
  bool addFile(const std::string& path);

  enum class Woke { Stop, Changed, Timeout, Failed };
  // Waits until `stop` is readable, until a change of a file for which
  // `wanted(name)` is true (or of a watched file, or one that may have been
  // lost from an overflowing queue) has been seen, or until `deadline`.
  // Failed when the system refused the wait itself (memory). The deadline
  // is read on `clock`.
  Woke wait(int stop, Clock::TimePoint deadline, const std::function<bool(std::string_view)>& wanted,
            const Clock& clock = Clock::real());

 private:
  // Reads every pending event; true when one counts.
  bool drain(const std::function<bool(std::string_view)>& wanted);

  UniqueFd fd_;
  int dirWd_ = -1;
  bool ok_ = false;
  bool complete_ = false;
};

}  // namespace dudave::os
