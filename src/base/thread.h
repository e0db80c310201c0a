// Starting a thread as an ordinary, reportable failure. The system refuses
// threads at its limits (RLIMIT_NPROC, memory) and std::thread then throws;
// in a daemon that holds every shell of its user, that would end them all.
// Every thread of ours starts here, and the caller refuses the one request
// or connection that needed it and goes on.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace dudave {

// The started thread, or "start thread: ..." when none could be made. On
// failure `fn` (and whatever it owns, a socket say) is destroyed here.
template <class F>
Result<std::thread> startThread(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return fail(sysError(e.code().value(), "start thread"));
  } catch (const std::exception& e) {
    return fail(std::string("start thread: ") + e.what());
  }
}

// A thread that nobody joins: it must hold whatever it uses.
template <class F>
Status startDetached(F&& fn) {
  auto t = startThread(std::forward<F>(fn));
  if (!t) return fail(t.error());
  t->detach();
  return {};
}

}  // namespace dudave
