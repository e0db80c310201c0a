// The daemon in this process, with short timings, spoken to over a real
// socket by our protocol client.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/daemon.h"
#include "support/client.h"
#include "support/testutil.h"
#include "sys/unixsock.h"

using namespace testutil;
using dudave::daemon::Config;
using dudave::daemon::Daemon;

namespace {

class InProcess {
 public:
  explicit InProcess(Config cfg) {
    // The sessions and the hello's PATH probe run $SHELL as a login shell;
    // the developer's own login files (a slow or interactive profile) must
    // not decide whether these tests pass.
    ::setenv("SHELL", "/bin/sh", 1);
    sock = dir.path() + "/d.sock";
    auto l = dudave::sys::listenUnix(sock);
    EXPECT_TRUE(l.has_value());
    d = Daemon::New(cfg);
    serving = std::thread([this, fd = std::move(*l)]() mutable {
      auto st = d->Serve(std::move(fd));
      ok = st.has_value();
      finished.fire();
    });
  }
  ~InProcess() {
    d->Stop();
    serving.join();
  }
  TempDir dir;
  std::string sock;
  std::shared_ptr<Daemon> d;
  std::thread serving;
  dudave::sys::Event finished;
  bool ok = false;
};

// The hello runs a login shell for the PATH (up to 5 s on a loaded machine)
// before the client counts as attached; tests that attach leave it room.
Config quick(int idleMs = 50) {
  Config c;
  c.IdleTimeout = std::chrono::milliseconds(idleMs);
  return c;
}

}  // namespace

TEST(Lifecycle, IdleDaemonStops) {
  InProcess p(quick());
  ASSERT_TRUE(p.finished.waitFor(5s));
  EXPECT_TRUE(p.ok);
}

TEST(Lifecycle, AttachedClientKeepsItAliveAndStopIsRepeatable) {
  InProcess p(quick(6000));
  {
    Client c(p.sock);
    ASSERT_FALSE(c.hello().is_null());
    EXPECT_FALSE(p.finished.waitFor(6500ms));
  }
  // Idle again once the client is gone.
  ASSERT_TRUE(p.finished.waitFor(10s));
  p.d->Stop();
  p.d->Stop();
  EXPECT_TRUE(p.ok);
}

TEST(Lifecycle, ExitedSessionKeepsItAliveUntilItExpires) {
  Config cfg = quick(6000);
  cfg.ExitKeep = std::chrono::milliseconds(2000);
  InProcess p(cfg);
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}, {"cwd", "/"}})["ok"], true);
  c.sendData(1, "exit 7\n");
  ASSERT_EQ(c.event("exit")["code"], 7);
  EXPECT_EQ(c.call(json{{"op", "sessions"}})["sessions"].size(), 1u);
  // Still listed, so the daemon is not idle even with no client.
  c.closeWrite();
  ASSERT_TRUE(c.waitClosed());
  EXPECT_FALSE(p.finished.waitFor(1000ms));
  // After the expiry the daemon is idle and stops.
  ASSERT_TRUE(p.finished.waitFor(15s));
}

TEST(Lifecycle, ExpiredSessionLeavesTheListing) {
  Config cfg;
  cfg.ExitKeep = std::chrono::milliseconds(100);
  InProcess p(cfg);
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}})["ok"], true);
  c.sendData(1, "exit 0\n");
  ASSERT_FALSE(c.event("exit").is_null());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = c.call(json{{"op", "sessions"}})["sessions"].empty();
  }
  EXPECT_TRUE(gone);
  // The key is free again: a new session.
  EXPECT_EQ(c.call(json{{"op", "open"}, {"key", "k"}})["created"], true);
  EXPECT_EQ(c.call(json{{"op", "shutdown"}, {"force", true}})["sessions"], 1);
}
