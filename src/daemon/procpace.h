// Which sessions a pass of the process watch looks at, and whether a pass
// is due at all. A pane's directory, foreground program or ports change when
// something runs in it, and what runs there nearly always reads or writes
// the terminal first; so a pass looks at the sessions whose terminal showed
// activity since the last pass, and in the two passes after that too (what
// the activity started, a program after its command line's Enter, may follow
// it by a moment without a byte more, and by more than a moment on a loaded
// host). Sessions the pace has not met yet are
// looked at, and every session once the slow beat is due: the changes that
// come without output (a server started in the background opens its port
// later) are seen then, a beat and a pass after they happen: the daemon's
// beat of 14.5 s reports them within 15 s. While no session has anything to
// show, no pass is due until the slow beat.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace dudave::daemon {

class ProcPace {
 public:
  using Clock = std::chrono::steady_clock;

  // A live session as the pace knows it: its key and shell (together they
  // name one session), and its activity count.
  struct Mark {
    std::string key;
    int pid = 0;
    uint64_t activity = 0;
  };

  explicit ProcPace(Clock::duration slowBeat) : slowBeat_(slowBeat) {}

  // Whether a pass at `now` over these sessions would look at any.
  bool due(std::span<const Mark> marks, Clock::time_point now) const;
  // The pass at `now`: for each of `marks`, whether to look at it.
  std::vector<bool> plan(std::span<const Mark> marks, Clock::time_point now);
  // Whether the next pass looks at a session for its past activity, so is
  // due one period after this one whatever happens meanwhile.
  bool hot() const;
  // When the next pass is due if no terminal shows activity.
  Clock::time_point slowDue() const { return slowDue_; }

 private:
  struct Seen {
    int pid = 0;
    uint64_t activity = 0;
    int again = 0;  // passes still to look after the last activity
  };
  static constexpr int LookAfter = 2;
  bool wanted(const Mark& m) const;

  Clock::duration slowBeat_;
  Clock::time_point slowDue_{};  // the first pass looks at everything
  std::map<std::string, Seen> seen_;
};

}  // namespace dudave::daemon
