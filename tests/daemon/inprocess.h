// A daemon of this process serving on a real socket in a temporary
// directory, stopped and joined at the end.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/event.h"
#include "daemon/daemon.h"
#include "os/unixsock.h"
#include "support/testutil.h"

class InProcess {
 public:
  explicit InProcess(dudave::daemon::Config cfg) : InProcess(dudave::daemon::Daemon::New(std::move(cfg))) {}
  explicit InProcess(std::shared_ptr<dudave::daemon::Daemon> daemon) : d(std::move(daemon)) {
    // The sessions and the hello's PATH probe run $SHELL as a login shell;
    // the developer's own login files (a slow or interactive profile) must
    // not decide whether these tests pass.
    ::setenv("SHELL", "/bin/sh", 1);
    sock = dir.path() + "/d.sock";
    auto l = dudave::os::listenUnix(sock);
    EXPECT_TRUE(l.has_value());
    serving = std::thread([this, fd = std::move(*l)]() mutable {
      auto st = d->serve(std::move(fd));
      ok = st.has_value();
      finished.fire();
    });
  }
  ~InProcess() {
    d->stop();
    serving.join();
  }
  testutil::TempDir dir;
  std::string sock;
  std::shared_ptr<dudave::daemon::Daemon> d;
  std::thread serving;
  dudave::Event finished;
  bool ok = false;
};

// Moves `clock` on by `step` until `done()` holds, at most `most` times.
// After each move it waits until `n` threads have woken, looked at the new
// time and wait on the clock again (the daemon's threads that read it have
// taken the move in) or `done()` holds, so that the next move is not one
// they miss. Returns the moves made.
inline int advanceUntil(dudave::ManualClock& clock, std::chrono::milliseconds step, const std::function<bool()>& done,
                        size_t n, int most) {
  int moves = 0;
  while (!done() && moves < most) {
    clock.advance(step);
    ++moves;
    EXPECT_TRUE(testutil::eventually([&] { return done() || clock.waitersAhead() >= n; }, std::chrono::seconds(60)))
        << "the daemon never took move " << moves << " in";
  }
  return moves;
}
