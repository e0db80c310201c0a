// A daemon of this process serving on a real socket in a temporary
// directory, stopped and joined at the end.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "support/testutil.h"
#include "sys/event.h"
#include "sys/unixsock.h"

class InProcess {
 public:
  explicit InProcess(dudave::daemon::Config cfg) : InProcess(dudave::daemon::Daemon::New(std::move(cfg))) {}
  explicit InProcess(std::shared_ptr<dudave::daemon::Daemon> daemon) : d(std::move(daemon)) {
    // The sessions and the hello's PATH probe run $SHELL as a login shell;
    // the developer's own login files (a slow or interactive profile) must
    // not decide whether these tests pass.
    ::setenv("SHELL", "/bin/sh", 1);
    sock = dir.path() + "/d.sock";
    auto l = dudave::sys::listenUnix(sock);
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
  dudave::sys::Event finished;
  bool ok = false;
};
