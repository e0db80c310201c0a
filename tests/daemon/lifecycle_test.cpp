// The daemon in this process, with short timings, spoken to over a real
// socket by our protocol client.
#include <memory>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/inprocess.h"
#include "os/faults.h"
#include "os/unixsock.h"
#include "support/client.h"
#include "support/testutil.h"

using namespace testutil;
using dudave::ManualClock;
using dudave::daemon::Config;
using dudave::daemon::Daemon;

namespace {

// The daemon's own timings (ten idle minutes, an hour's keep), on a clock the
// test moves: no test waits for them to pass.
struct Driven {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Config cfg;
  Driven() { cfg.clock = clock; }
  // The idle loop looks this often.
  std::chrono::milliseconds tick() const { return cfg.idleTimeout / 10; }
};

}  // namespace

// The threads that wait on the clock: the idle loop always, the timer thread
// from the first connection on, the process watch while a client is attached.
constexpr size_t Idle = 1, WithTimers = 2, WithClient = 3;

TEST(Lifecycle, IdleDaemonStopsAfterItsIdleTimeout) {
  Driven t;
  InProcess p(t.cfg);
  ASSERT_TRUE(t.clock->awaitWaiters(Idle));
  // Idle from its first look on, it stops once the timeout has passed since
  // then: not a tick earlier, and at the latest one look later.
  const int moves = advanceUntil(
      *t.clock, t.tick(), [&] { return p.finished.fired(); }, Idle, 30);
  ASSERT_TRUE(p.finished.fired());
  EXPECT_GE(moves, 10);
  EXPECT_LE(moves, 11);
  EXPECT_TRUE(p.ok);
}

TEST(Lifecycle, AttachedClientKeepsItAliveAndStopIsRepeatable) {
  Driven t;
  InProcess p(t.cfg);
  auto stopped = [&] { return p.finished.fired(); };
  {
    Client c(p.sock);
    ASSERT_FALSE(c.hello().is_null());
    // Three idle timeouts with the client attached.
    EXPECT_EQ(advanceUntil(*t.clock, t.tick(), stopped, WithClient, 30), 30);
    EXPECT_FALSE(p.finished.fired());
  }
  // The daemon drops the client when it reads the end of its link, on a
  // thread of its own; moves made before that would count as attached.
  ASSERT_TRUE(eventually([&] {
    Client s(p.sock);
    return s.hello("status").value("client", true) == false;
  }));
  // Idle again once the client is gone, and the timeout counts from then.
  EXPECT_GE(advanceUntil(*t.clock, t.tick(), stopped, WithTimers, 30), 10);
  ASSERT_TRUE(p.finished.fired());
  p.d->stop();
  p.d->stop();
  EXPECT_TRUE(p.ok);
}

// Attached and quiet, the daemon has one reason to wake: the process
// watch's slow beat. The idle loop's tick that was running when the client
// came, and the deadline of the hello that came, are not waited out.
TEST(Lifecycle, AttachedQuietDaemonWaitsForTheSlowBeatAlone) {
  Driven t;
  // Its tick runs out well after the beat and the hello's deadline.
  t.cfg.idleTimeout = 20min;
  InProcess p(t.cfg);
  ASSERT_TRUE(t.clock->awaitWaiters(Idle));
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  const auto beat = t.clock->now() + t.cfg.procQuietInterval;
  std::vector<dudave::Clock::TimePoint> timed;
  EXPECT_TRUE(eventually([&] {
    timed.clear();
    for (auto d : t.clock->deadlinesAhead())
      if (d != dudave::Clock::TimePoint::max()) timed.push_back(d);
    return timed == std::vector{beat};
  })) << timed.size()
      << " timed waits";
}

TEST(Lifecycle, ExitedSessionKeepsItAliveUntilItExpires) {
  Driven t;
  InProcess p(t.cfg);
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}, {"cwd", "/"}})["ok"], true);
  c.sendData(1, "exit 7\n");
  ASSERT_EQ(c.event("exit")["code"], 7);
  EXPECT_EQ(c.call(json{{"op", "sessions"}})["sessions"].size(), 1u);
  // Still listed for an hour, so the daemon is not idle even with no client;
  // after the expiry it is, and stops an idle timeout later.
  c.closeWrite();
  ASSERT_TRUE(c.waitClosed());
  // Dropped on a thread of its own: moves made before that would count as
  // attached, and would not wait for the idle loop to take them in.
  ASSERT_TRUE(eventually([&] {
    Client s(p.sock);
    return s.hello("status").value("client", true) == false;
  }));
  const int moves = advanceUntil(
      *t.clock, t.tick(), [&] { return p.finished.fired(); }, WithTimers, 200);
  ASSERT_TRUE(p.finished.fired());
  EXPECT_GE(moves, (t.cfg.exitKeep + t.cfg.idleTimeout) / t.tick());
  EXPECT_LE(moves, (t.cfg.exitKeep + t.cfg.idleTimeout) / t.tick() + 2);
}

TEST(Lifecycle, ExpiredSessionLeavesTheListing) {
  Driven t;
  InProcess p(t.cfg);
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  ASSERT_EQ(c.call(json{{"op", "open"}, {"key", "k"}})["ok"], true);
  c.sendData(1, "exit 0\n");
  ASSERT_FALSE(c.event("exit").is_null());
  auto listed = [&] { return c.call(json{{"op", "sessions"}})["sessions"].size(); };
  // The expiry is queued by the time the exit is told; once every waiter
  // has taken the move in, a due expiry has run.
  t.clock->advance(t.cfg.exitKeep - 1ms);
  ASSERT_TRUE(t.clock->awaitWaiters(WithClient));
  EXPECT_EQ(listed(), 1u);
  t.clock->advance(1ms);
  ASSERT_TRUE(t.clock->awaitWaiters(WithClient));
  EXPECT_EQ(listed(), 0u);
  // The key is free again: a new session.
  EXPECT_EQ(c.call(json{{"op", "open"}, {"key", "k"}})["created"], true);
  EXPECT_EQ(c.call(json{{"op", "shutdown"}, {"force", true}})["sessions"], 1);
}

TEST(Lifecycle, SilentConnectionsAreClosedAtTheHelloDeadline) {
  Driven t;
  InProcess p(t.cfg);
  // Nothing at all, and a frame cut short: both closed without a reply.
  Client silent(p.sock), partial(p.sock);
  partial.sendRaw(std::string("\x00\x00\x01\x00J{", 6));
  auto bothClosed = [&] { return silent.closed() && partial.closed(); };
  // Each deadline counts from its own accept, which the daemon may reach
  // after the first moves: never closed before the deadline, soon after it.
  const auto step = t.cfg.helloTimeout / 30;
  const int moves = advanceUntil(*t.clock, step, bothClosed, WithTimers, 300);
  EXPECT_TRUE(silent.waitClosed(20s));
  EXPECT_TRUE(partial.waitClosed(20s));
  EXPECT_GE(moves, 30);
  EXPECT_TRUE(silent.frames().empty());
  // A hello in time keeps its link past the deadline.
  Client c(p.sock);
  ASSERT_EQ(c.hello()["ok"], true);
  EXPECT_EQ(advanceUntil(
                *t.clock, step, [] { return false; }, WithClient, 60),
            60);
  EXPECT_EQ(c.call(json{{"op", "sessions"}})["ok"], true);
}

TEST(Lifecycle, OutOfDescriptorsAtAcceptIsWaitedOut) {
  Driven t;
  dudave::os::Faults faults;
  faults.fail(dudave::os::FaultPoint::Accept, EMFILE);
  dudave::os::FaultScope armed(faults);
  InProcess p(t.cfg);
  Client c(p.sock);
  // The refused accept puts the loop into its pause beside the idle loop;
  // the connection waits in the backlog meanwhile, and is taken after it.
  ASSERT_TRUE(t.clock->awaitWaiters(2));
  EXPECT_EQ(faults.calls(dudave::os::FaultPoint::Accept), 1);
  // The pause is a fraction of a second.
  t.clock->advance(1s);
  ASSERT_FALSE(c.hello().is_null());
  EXPECT_EQ(c.call(json{{"op", "sessions"}})["ok"], true);
  EXPECT_FALSE(p.finished.fired());
}

TEST(Lifecycle, AShellThatCannotStartRefusesThatOpenOnly) {
  InProcess p(Config{});
  Client c(p.sock);
  ASSERT_FALSE(c.hello().is_null());
  {
    dudave::os::Faults faults;
    faults.fail(dudave::os::FaultPoint::Spawn, EAGAIN);
    dudave::os::FaultScope armed(faults);
    auto r = c.call(json{{"op", "open"}, {"key", "k"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r.value("error", "").ends_with(": resource temporarily unavailable")) << r.dump();
    EXPECT_EQ(faults.calls(dudave::os::FaultPoint::Spawn), 1);
  }
  // Nothing of it is left: the key is free and the link goes on.
  EXPECT_TRUE(c.call(json{{"op", "sessions"}})["sessions"].empty());
  EXPECT_EQ(c.call(json{{"op", "open"}, {"key", "k"}})["created"], true);
  EXPECT_EQ(c.call(json{{"op", "shutdown"}, {"force", true}})["sessions"], 1);
}
