// The polite stop signals of a service: SIGTERM (a service manager, a
// logout) and SIGINT (Ctrl-C in the foreground).
#pragma once

#include <functional>

#include "base/error.h"

namespace dudave::os {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started from it afterwards, and calls `onStop` on a thread of its own when
// either arrives: the signal is then a request like any other, handled with
// locks and allocation allowed. Call before the process starts its threads.
// Children get an empty signal mask from our spawn helpers. When no thread
// can be had, the signals are unblocked again (their default ends the
// process) and the error is returned.
Status onStopSignals(std::function<void()> onStop);

}  // namespace dudave::os
