// The control of the one running hook tailer.
#pragma once

#include <thread>

#include "base/event.h"

namespace dudave::daemon {

struct TailRun {
  Event stop;
  // Runs the tailer; joined by the next subscription (or the daemon's end),
  // which is how that one knows every event of this one is queued.
  std::thread thread;

  // Asks the tailer to stop; any thread, any number of times.
  void halt() { stop.fire(); }
};

}  // namespace dudave::daemon
