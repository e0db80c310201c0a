// The few terminal modes a program sets once and a replay may have lost:
// when the ring has wrapped, the sequence that entered the alternate screen
// or hid the cursor is gone while the program still counts on it. A small
// state machine over the escape sequences as output passes; not a terminal
// emulator (nothing of the screen's content is kept).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dudave::session {

struct TermModes {
  bool altScreen = false;       // ?47, ?1047, ?1049
  bool cursorHidden = false;    // ?25 reset
  bool keypad = false;          // ESC = (application keypad)
  bool cursorKeys = false;      // ?1 (application cursor keys)
  std::vector<int> mouse;       // the reporting modes set, in the order set: 9, 1000-1003, 1005, 1006, 1015
  bool bracketedPaste = false;  // ?2004
  bool originMode = false;      // ?6
  int scrollTop = 0;            // the scroll region's first and last rows from 1; 0 0 for the whole screen
  int scrollBottom = 0;

  bool operator==(const TermModes&) const = default;
};

class ModeTracker {
 public:
  // Output in any chunks: a sequence split between two is still seen.
  void feed(std::string_view out);
  const TermModes& modes() const { return modes_; }

 private:
  enum class State { Ground, Escape, Csi, String, StringEscape };
  void csi(char final);
  void privateMode(int mode, bool set);

  TermModes modes_;
  State state_ = State::Ground;
  // The sequence being read: its parameters, and its private marker.
  std::vector<int> params_;
  bool haveParam_ = false;
  char marker_ = 0;
  char intermediate_ = 0;
};

}  // namespace dudave::session
