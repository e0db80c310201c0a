// The daemon in this process, with short timings, spoken to over a real
// socket by our protocol client.
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/inprocess.h"
#include "support/client.h"
#include "support/testutil.h"
#include "sys/unixsock.h"

using namespace testutil;
using dudave::daemon::Config;
using dudave::daemon::Daemon;

namespace {

// The hello runs a login shell for the PATH (up to 5 s on a loaded machine)
// before the client counts as attached; tests that attach leave it room.
Config quick(int idleMs = 50) {
  Config c;
  c.idleTimeout = std::chrono::milliseconds(idleMs);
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
  p.d->stop();
  p.d->stop();
  EXPECT_TRUE(p.ok);
}

TEST(Lifecycle, ExitedSessionKeepsItAliveUntilItExpires) {
  Config cfg = quick(6000);
  cfg.exitKeep = std::chrono::milliseconds(2000);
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
  cfg.exitKeep = std::chrono::milliseconds(100);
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

TEST(Lifecycle, SilentConnectionsAreClosedAtTheHelloDeadline) {
  Config cfg;
  cfg.helloTimeout = std::chrono::milliseconds(300);
  InProcess p(cfg);
  // Nothing at all, and a frame cut short: both closed without a reply.
  Client silent(p.sock), partial(p.sock);
  partial.sendRaw(std::string("\x00\x00\x01\x00J{", 6));
  EXPECT_TRUE(silent.waitClosed(20s));
  EXPECT_TRUE(partial.waitClosed(20s));
  EXPECT_TRUE(silent.frames().empty());
  // A hello in time keeps its link past the deadline.
  Client c(p.sock);
  ASSERT_EQ(c.hello()["ok"], true);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(c.call(json{{"op", "sessions"}})["ok"], true);
}
