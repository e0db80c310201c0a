// The record that carries one session across an in-place upgrade.
#pragma once

#include <cstdint>
#include <string>

namespace dudave::session {

struct State {
  std::string Key;
  int Pid = 0;
  int64_t StartedAt = 0;
  bool Alive = false;
  int Code = 0;
  int FD = -1;  // inheritable duplicate of the master, or -1
  int64_t Total = 0;
  std::string Ring;  // ring bytes from Start() to Total, in stream order
  // Input the shell had not been given yet, in order; written to it first.
  std::string Input;

  // Closes FD when it is 0 or more, and forgets it, for a capture that is
  // not handed over.
  void CloseFD();
};

}  // namespace dudave::session
