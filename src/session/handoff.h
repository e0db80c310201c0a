// The record that carries one session across an in-place upgrade.
#pragma once

#include <cstdint>
#include <string>

namespace dudave::session {

struct Handoff {
  std::string key;
  int pid = 0;
  int64_t startedAt = 0;
  bool alive = false;
  int code = 0;
  int fd = -1;  // inheritable duplicate of the master, or -1
  int64_t total = 0;
  std::string ring;  // ring bytes from start() to total, in stream order
  // Input the shell had not been given yet, in order; written to it first.
  std::string input;
  // An inheritable duplicate of the ring's memory file, or -1. When set the
  // ring is taken over from it as it is (nothing copied) and `ring` is
  // empty; `total` is then what the file says.
  int ringFd = -1;

  // Closes fd and ringFd when they are 0 or more, and forgets them, for a
  // capture that is not handed over.
  void closeFd();
};

}  // namespace dudave::session
