// The outbound queue against a real socket pair whose far end reads only
// when a test says so.
#include "daemon/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/afterunlock.h"
#include "support/testutil.h"

using namespace std::chrono_literals;
using dudave::AfterUnlock;
using dudave::daemon::Conn;

namespace {

// Far larger than what the kernel buffers for a socket pair, so a writer
// handed this frame stays blocked in its write while nobody reads.
constexpr size_t Big = 8 << 20;
constexpr int64_t Huge = int64_t{1} << 40;

struct Pair {
  std::shared_ptr<Conn> conn;
  dudave::UniqueFd peer;
};

Pair makePair(int64_t maxLive, int64_t maxBacklog) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  auto c = Conn::newConn(dudave::UniqueFd(sv[0]), maxLive, maxBacklog);
  if (!c) throw std::runtime_error(c.error().text);
  return {*c, dudave::UniqueFd(sv[1])};
}

// Reads until end of stream; gives up (and fails the test) after `limit`
// without progress.
std::string readToEOF(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  char buf[65536];
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    int r = poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) {
      ADD_FAILURE() << "no end of stream after " << out.size() << " bytes";
      return out;
    }
    if (r < 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs fn on its own thread and reports whether it returned within `limit`;
// a hung fn is left behind so that the test fails instead of hanging.
bool finishesWithin(std::function<void()> fn, std::chrono::milliseconds limit = 10s) {
  auto done = std::make_shared<dudave::Event>();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->fire();
  }).detach();
  return done->waitFor(limit);
}

// True while thread `tid` of this process sleeps, as one blocked in a wait
// does.
bool asleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto rp = stat.rfind(')');
  return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'S';
}

// Waits until the writer has begun writing the big frame: once bytes reach
// the peer, the rest of the frame cannot fit and the writer is blocked.
void waitForStall(int peer) {
  struct pollfd p {
    peer, POLLIN, 0
  };
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

}  // namespace

TEST(Conn, LiveLimitClosesAStalledConnection) {
  auto p = makePair(10, Huge);
  p.conn->sendReplay(std::string(Big, 'r'));
  waitForStall(p.peer.get());
  p.conn->sendFrame("666666");
  p.conn->sendFrame("4444");  // exactly reaches the limit: queued
  EXPECT_FALSE(p.conn->gone().fired());
  p.conn->sendFrame("1");
  EXPECT_TRUE(p.conn->gone().fired());
  // What was queued is lost: the peer sees at most part of the big frame.
  std::string got = readToEOF(p.peer.get());
  EXPECT_LE(got.size(), Big);
  EXPECT_EQ(got.find_first_not_of('r'), std::string::npos);
}

TEST(Conn, ReplayFramesAreBoundOnlyByTheBacklog) {
  const std::string live = "0123456789";
  const std::string replay = pattern(100, 'a');
  auto p = makePair(10, Big + live.size() + replay.size());
  p.conn->sendReplay(std::string(Big, 'r'));
  waitForStall(p.peer.get());
  p.conn->sendFrame(live);     // live is now at its limit
  p.conn->sendReplay(replay);  // and total at the backlog's
  EXPECT_FALSE(p.conn->gone().fired());
  p.conn->shutdown();
  EXPECT_EQ(readToEOF(p.peer.get()), std::string(Big, 'r') + live + replay);

  auto q = makePair(10, Big + 10);
  q.conn->sendReplay(std::string(Big, 'r'));
  q.conn->sendReplay(std::string(11, 'x'));
  EXPECT_TRUE(q.conn->gone().fired());
}

TEST(Conn, OversizedLiveFrameClosesAnIdleConnection) {
  auto p = makePair(10, Huge);
  p.conn->sendFrame(std::string(11, 'x'));
  EXPECT_TRUE(p.conn->gone().fired());
  EXPECT_EQ(readToEOF(p.peer.get()), "");
  // Later frames are dropped without complaint.
  p.conn->sendFrame("x");
}

TEST(Conn, ShutdownDrainsInOrderThenCloses) {
  auto p = makePair(Huge, Huge);
  std::string want;
  // More than the socket buffers, so the drain takes several batches.
  for (int i = 0; i < 200; ++i) {
    std::string f = pattern(static_cast<size_t>(1 + i * 97 % 20000), static_cast<char>('A' + i % 26));
    want += f;
    if (i % 3 == 0) p.conn->sendReplay(std::move(f));
    else p.conn->sendFrame(std::move(f));
  }
  p.conn->shutdown();
  p.conn->sendFrame("late");
  EXPECT_EQ(readToEOF(p.peer.get()), want);
  EXPECT_TRUE(p.conn->gone().waitFor(10s));
}

TEST(Conn, ShutdownOfAnIdleConnectionCloses) {
  auto p = makePair(Huge, Huge);
  p.conn->shutdown();
  EXPECT_TRUE(p.conn->gone().waitFor(10s));
  EXPECT_EQ(readToEOF(p.peer.get()), "");
}

TEST(Conn, CloseDuringAStalledWriteEndsTheWriter) {
  auto p = makePair(Huge, Huge);
  p.conn->sendReplay(std::string(Big, 'r'));
  waitForStall(p.peer.get());
  int fd = p.conn->fd();
  p.conn->close();
  EXPECT_TRUE(p.conn->gone().fired());
  p.conn->close();
  // The descriptor stays ours until the destructor, so its number cannot be
  // handed to another open while a reader may still use it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  // The destructor joins the writer: it must have left its write.
  EXPECT_TRUE(finishesWithin([&] { p.conn.reset(); }));
}

TEST(Conn, DestructorDuringAStalledWriteDoesNotHang) {
  auto p = makePair(Huge, Huge);
  p.conn->sendReplay(std::string(Big, 'r'));
  waitForStall(p.peer.get());
  EXPECT_TRUE(finishesWithin([&] { p.conn.reset(); }));
}

// Both ways a producer sends: handing the write to the writer, or (inside a
// scope, as a session's reader does) writing at once when the socket is idle.
TEST(Conn, SendNeverWaitsForAPeerThatDoesNotRead) {
  for (bool direct : {false, true}) {
    auto p = makePair(1 << 20, Huge);
    int sent = 0;
    bool returned = finishesWithin([&] {
      while (!p.conn->gone().fired() && sent < 10'000) {
        std::optional<AfterUnlock> scope;
        if (direct) scope.emplace();
        p.conn->sendFrame(std::string(64 << 10, 's'));
        ++sent;
      }
    });
    ASSERT_TRUE(returned) << direct;
    EXPECT_TRUE(p.conn->gone().fired()) << direct;
    // The live limit, not the socket buffer, ends it.
    EXPECT_GT(sent, 16) << direct;
    EXPECT_LT(sent, 10'000) << direct;
  }
}

// Producers that write at once and producers that leave it to the writer,
// with frames large enough that the socket often takes only part of one:
// every frame arrives once, whole, in each producer's order.
TEST(Conn, ProducersKeepTheirOwnOrder) {
  auto p = makePair(Huge, Huge);
  constexpr int producers = 4, perProducer = 2000;
  std::vector<std::thread> ts;
  for (int id = 0; id < producers; ++id)
    ts.emplace_back([&, id] {
      for (int seq = 0; seq < perProducer; ++seq) {
        // 1 byte producer, 4 bytes sequence number, little endian, 4 bytes
        // of padding length, then the padding.
        uint32_t pad = seq % 7 == 0 ? 40'000 : 0;
        std::string f(9 + pad, 'p');
        f[0] = static_cast<char>(id);
        for (int k = 0; k < 4; ++k) f[1 + k] = static_cast<char>(seq >> (8 * k));
        for (int k = 0; k < 4; ++k) f[5 + k] = static_cast<char>(pad >> (8 * k));
        std::optional<AfterUnlock> scope;
        if (id % 2 == 0) scope.emplace();
        p.conn->sendFrame(std::move(f));
      }
    });
  std::string got;
  std::thread reader([&] { got = readToEOF(p.peer.get()); });
  for (auto& t : ts) t.join();
  p.conn->shutdown();
  reader.join();
  std::vector<int> next(producers, 0);
  size_t i = 0;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<uint32_t>(static_cast<unsigned char>(got[at + k])) << (8 * k);
    return v;
  };
  while (i + 9 <= got.size()) {
    int id = got[i];
    ASSERT_GE(id, 0);
    ASSERT_LT(id, producers);
    ASSERT_EQ(static_cast<int>(u32(i + 1)), next[id]) << "producer " << id;
    ++next[id];
    size_t pad = u32(i + 5);
    ASSERT_LE(i + 9 + pad, got.size());
    ASSERT_EQ(got.find_first_not_of('p', i + 9) >= i + 9 + pad, true);
    i += 9 + pad;
  }
  EXPECT_EQ(i, got.size());
  for (int id = 0; id < producers; ++id) EXPECT_EQ(next[id], perProducer) << "producer " << id;
}

TEST(Conn, ReplayWaitsForRoomInsteadOfOverflowing) {
  // Room for a full live queue (10) and two replays of 1 MiB beside it.
  constexpr int64_t piece = 1 << 20;
  auto p = makePair(10, 10 + 2 * piece);
  std::string want;
  auto sender = std::thread([&] {
    for (int i = 0; i < 12; ++i) {
      if (!p.conn->waitReplayRoom(piece)) return;
      std::string f = pattern(piece, static_cast<char>('a' + i));
      want += f;
      p.conn->sendReplay(std::move(f));
    }
    p.conn->shutdown();
  });
  // A slow reader: everything arrives, nothing was cut.
  std::string got;
  char buf[4096];
  for (;;) {
    struct pollfd pf {
      p.peer.get(), POLLIN, 0
    };
    if (poll(&pf, 1, 10'000) <= 0) break;
    ssize_t n = read(p.peer.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A connection that ends releases a waiter.
  auto q = makePair(10, Big + 10);
  q.conn->sendReplay(std::string(Big, 'r'));
  waitForStall(q.peer.get());
  // Closed once this thread sleeps in the wait (or the bound for "hung"
  // passed): the close must wake it, not find it not yet waiting.
  const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread closer([&] {
    testutil::eventually([&] { return asleep(waiter); }, 30s);
    q.conn->close();
  });
  EXPECT_FALSE(q.conn->waitReplayRoom(piece));
  closer.join();
}

// A producer that paces itself (the hook feed) waits for the queue to drain
// rather than overflowing it, and is released by its own stop and by the
// connection's end as well as by the drain; what it queued is known to be
// written once sentTotal reaches the mark it read after queueing.
TEST(Conn, PacedProducerWaitsForTheDrain) {
  auto p = makePair(Huge, Huge);
  p.conn->sendFrame(std::string(Big, 'l'));
  waitForStall(p.peer.get());
  const uint64_t mark = p.conn->queuedTotal();
  EXPECT_EQ(mark, Big);
  EXPECT_EQ(p.conn->liveBytes(), int64_t(Big));
  EXPECT_LT(p.conn->sentTotal(), mark);

  dudave::Event stop;
  struct Waited {
    std::atomic<int> result{-1};
    dudave::Event done;
  };
  auto waitFor = [&](const dudave::Event& s) {
    auto w = std::make_shared<Waited>();
    std::thread([&, w, fd = s.fd()] {
      w->result = p.conn->waitLiveAtMost(0, fd, 1h);
      w->done.fire();
    }).detach();
    return w;
  };
  auto stopped = waitFor(stop);
  stop.fire();
  ASSERT_TRUE(stopped->done.waitFor(10s));
  EXPECT_EQ(stopped->result, 0);

  dudave::Event never;
  auto drained = waitFor(never);
  std::string got(Big, '\0');
  size_t have = 0;
  while (have < Big) {
    ssize_t n = read(p.peer.get(), got.data() + have, Big - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  ASSERT_TRUE(drained->done.waitFor(10s));
  EXPECT_EQ(drained->result, 1);
  EXPECT_EQ(p.conn->sentTotal(), mark);

  p.conn->sendFrame(std::string(Big, 'm'));
  waitForStall(p.peer.get());
  auto ended = waitFor(never);
  p.conn->close();
  ASSERT_TRUE(ended->done.waitFor(10s));
  EXPECT_EQ(ended->result, 0);
}
