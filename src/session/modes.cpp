/*
 * Runs terminal output byte by byte through a small state machine and keeps the modes it sets.
 * feed() gathers a control sequence's parameters, marker and intermediate byte until the final
 * byte, then csi() acts on them, passing private modes on to privateMode(). The state and the
 * half-read parameters stay in the tracker between calls, so output must arrive in stream order.
 */
#include "session/modes.h"

#include <algorithm>

namespace dudave::session {

namespace {

// Parameters past this are not ours to count; a program that writes more
// is not setting a mode we keep.
constexpr size_t MaxParams = 16;
constexpr int MaxParam = 100000;

}  // namespace

void ModeTracker::privateMode(int mode, bool set) {
  switch (mode) {
    case 1: modes_.cursorKeys = set; return;
    case 6: modes_.originMode = set; return;
    case 25: modes_.cursorHidden = !set; return;
    case 47:
    case 1047:
    case 1049: modes_.altScreen = set; return;
    case 2004: modes_.bracketedPaste = set; return;
    case 9:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1005:
    case 1006:
    case 1015: {
      auto& m = modes_.mouse;
      // Erased first, so a mode set twice is held once and moves to the end: 1000, 1006, 1000
      // leaves 1006, 1000.
      std::erase(m, mode);
      if (set) m.push_back(mode);
      return;
    }
    default: return;
  }
}

void ModeTracker::csi(char final) {
  if (intermediate_ == '!' && final == 'p' && marker_ == 0) {
    // Soft reset: the modes it names go back to their defaults.
    modes_.cursorHidden = false;
    modes_.keypad = false;
    modes_.cursorKeys = false;
    modes_.originMode = false;
    modes_.scrollTop = modes_.scrollBottom = 0;
    return;
  }
  // With an intermediate byte the same final letter names another sequence: CSI $ r is no scroll
  // region.
  if (intermediate_ != 0) return;
  if (marker_ == '?' && (final == 'h' || final == 'l')) {
    for (int p : params_) privateMode(p, final == 'h');
    return;
  }
  if (marker_ == 0 && final == 'r') {
    int top = params_.size() > 0 ? params_[0] : 0;
    int bottom = params_.size() > 1 ? params_[1] : 0;
    // No parameters, or the whole screen by its defaults: no region.
    if (top <= 1 && bottom == 0) top = 0;
    // The screen's height is not known here, so 1;24 is stored as given even on 24 rows.
    modes_.scrollTop = top;
    modes_.scrollBottom = bottom;
  }
}

void ModeTracker::feed(std::string_view out) {
  for (char ch : out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Ground:
        if (c == 0x1b) state_ = State::Escape;
        break;
      case State::Escape:
        // The default for an escape not listed below; the branches that begin a longer sequence
        // override it.
        state_ = State::Ground;
        if (c == '[') {
          params_.clear();
          haveParam_ = false;
          marker_ = 0;
          intermediate_ = 0;
          state_ = State::Csi;
        } else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          // A string (title, device control) ends at BEL or ST; its bytes
          // are no sequences of ours.
          state_ = State::String;
        } else if (c == '=') {
          modes_.keypad = true;
        } else if (c == '>') {
          modes_.keypad = false;
        } else if (c == 'c') {
          // Unlike the soft reset, this also clears the alternate screen, mouse and paste modes.
          modes_ = TermModes{};
        } else if (c == 0x1b) {
          state_ = State::Escape;
        }
        break;
      case State::Csi:
        if (c >= '0' && c <= '9') {
          if (!haveParam_) {
            if (params_.size() < MaxParams) params_.push_back(0);
            haveParam_ = true;
          }
          int& p = params_.back();
          // Clamped at each digit, so the product stays near 1,000,000 and cannot overflow however
          // many digits come.
          p = std::min(MaxParam, p * 10 + (c - '0'));
        } else if (c == ';') {
          // A separator without digits before it counts as 0: ;24r gives top 0, bottom 24.
          if (!haveParam_ && params_.size() < MaxParams) params_.push_back(0);
          haveParam_ = false;
        } else if (c >= 0x3c && c <= 0x3f) {
          marker_ = static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x2f) {
          intermediate_ = static_cast<char>(c);
        } else if (c >= 0x40 && c <= 0x7e) {
          csi(static_cast<char>(c));
          state_ = State::Ground;
        } else if (c == 0x1b) {
          state_ = State::Escape;
        } else if (c == 0x18 || c == 0x1a) {
          state_ = State::Ground;  // cancelled
        }
        break;
      case State::String:
        if (c == 0x07) state_ = State::Ground;
        else if (c == 0x1b) state_ = State::StringEscape;
        break;
      // Only a backslash after ESC ends the string; another byte continues it.
      case State::StringEscape: state_ = c == '\\' ? State::Ground : State::String; break;
    }
  }
}

}  // namespace dudave::session
