#include "session/ring.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using dudave::UniqueFd;
using dudave::session::Ring;
using dudave::session::RingSize;

// A deterministic stream with a line feed every 1000 bytes (at positions
// 999, 1999, ...): "abc...".
std::string stream(int64_t n) {
  static const std::string block = [] {
    std::string b(26000, '\0');
    for (size_t p = 0; p < b.size(); ++p) b[p] = p % 1000 == 999 ? '\n' : static_cast<char>('a' + p % 26);
    return b;
  }();
  std::string s;
  s.reserve(static_cast<size_t>(n));
  while (static_cast<int64_t>(s.size()) < n)
    s.append(block, 0, std::min(block.size(), static_cast<size_t>(n) - s.size()));
  return s;
}

// Writes `s` in chunks of the given sizes, cycling through them.
void writeChunked(Ring& r, const std::string& s, const std::vector<size_t>& chunks) {
  size_t i = 0, k = 0;
  while (i < s.size()) {
    size_t n = std::min(chunks[k++ % chunks.size()], s.size() - i);
    r.write(std::string_view(s).substr(i, n));
    i += n;
  }
}

struct ReplayCase {
  const char* name;
  int64_t size;
  std::function<std::string(int64_t size)> content;  // written in one call
  int64_t since;
  // Expected: from, and data as a range of the content.
  int64_t from;
  bool reset;
};

// Where a trimmed replay of stream() starts: after the first line feed at
// or after `start`.
int64_t lineAfter(int64_t start) { return start + (999 - start % 1000) + 1; }

TEST(Ring, Replay) {
  const int64_t s = RingSize;
  auto none = [](int64_t) { return std::string(); };
  auto ten = [](int64_t) { return std::string("0123456789"); };
  auto over100 = [](int64_t size) { return stream(size + 100); };
  auto noLF = [](int64_t size) { return std::string(static_cast<size_t>(size + 5), 'x'); };
  auto exact = [](int64_t size) { return stream(size); };
  auto twice = [](int64_t size) { return stream(2 * size + 3); };
  // In the wrapped stream the first line feed at or after 100 is at 999.
  const std::vector<ReplayCase> cases = {
      {"empty, everything", s, none, 0, 0, false},
      {"empty, a position never reached", s, none, 5, 0, true},
      {"empty, negative", s, none, -7, 0, false},
      {"10 bytes, within", s, ten, 4, 4, false},
      {"10 bytes, at the end", s, ten, 10, 10, false},
      {"10 bytes, beyond the end", s, ten, 11, 0, true},
      {"10 bytes, everything", s, ten, 0, 0, false},
      {"10 bytes, negative like 0", s, ten, -1, 0, false},
      {"wrapped by 100, at start", s, over100, 100, 100, false},
      {"wrapped by 100, overwritten", s, over100, 50, 1000, true},
      {"wrapped by 100, everything", s, over100, 0, 1000, false},
      {"wrapped by 100, at the end", s, over100, s + 100, s + 100, false},
      {"wrapped by 100, beyond the end", s, over100, s + 101, 1000, true},
      {"wrapped, no line feed held", s, noLF, 0, 5, false},
      {"wrapped, no line feed, overwritten", s, noLF, 3, 5, true},
      {"exactly full, not trimmed", s, exact, 0, 0, false},
      {"one write of 2 x size + 3", s, twice, 0, lineAfter(s + 3), false},
      {"one write of 2 x size + 3, at start", s, twice, s + 3, s + 3, false},
      {"small ring wrapped by 100", 1000, over100, 0, 1000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(c.size);
    std::string content = c.content(c.size);
    r.write(content);
    ASSERT_EQ(r.total(), static_cast<int64_t>(content.size()));
    ASSERT_EQ(r.start(), std::max<int64_t>(0, r.total() - c.size));
    auto got = r.replay(c.since);
    EXPECT_EQ(got.from, c.from);
    EXPECT_EQ(got.reset, c.reset);
    EXPECT_EQ(got.from + static_cast<int64_t>(got.data.size()), r.total());
    EXPECT_TRUE(got.data == content.substr(static_cast<size_t>(got.from))) << "data is not the stream from `from`";
  }
}

// However the stream is cut into writes, the ring holds its last `size`
// bytes at the right places.
TEST(Ring, WriteChunkingDoesNotMatter) {
  const std::vector<std::vector<size_t>> chunkings = {{1}, {7, 1, 300}, {64}, {63, 65}, {1000}, {5000}};
  for (int64_t total : {0, 1, 63, 64, 65, 200, 1000}) {
    std::string s = stream(total);
    for (auto& ch : chunkings) {
      Ring r(64);
      writeChunked(r, s, ch);
      ASSERT_EQ(r.total(), total);
      ASSERT_EQ(r.start(), std::max<int64_t>(0, total - 64));
      EXPECT_EQ(r.read(r.start()), s.substr(static_cast<size_t>(r.start())))
          << "total " << total << ", first chunk " << ch[0];
    }
  }
}

// Every `since` worth asking: all small values, and everything near the
// oldest position, the end and the first line feeds held, plus a stride
// over the rest.
std::set<int64_t> probes(const Ring& r, const std::string& s) {
  std::set<int64_t> out;
  auto around = [&](int64_t p, int64_t w) {
    for (int64_t q = p - w; q <= p + w; ++q) out.insert(q);
  };
  // A replay from the start, or one that resets, copies the whole ring:
  // few of those, but every short tail.
  around(0, 3);
  around(r.start(), 4);
  for (int64_t q = r.total() - 300; q <= r.total() + 3; ++q) out.insert(q);
  size_t lf = static_cast<size_t>(r.start());
  for (int i = 0; i < 3 && (lf = s.find('\n', lf)) != std::string::npos; ++i, ++lf) around(static_cast<int64_t>(lf), 2);
  for (int64_t q = 0; q < r.total(); q += r.total() / 8 + 1) out.insert(q);
  return out;
}

void expectSameReplays(const Ring& a, const Ring& b, const std::set<int64_t>& sinces) {
  for (int64_t since : sinces) {
    auto x = a.replay(since), y = b.replay(since);
    ASSERT_EQ(x.from, y.from) << "since " << since;
    ASSERT_EQ(x.reset, y.reset) << "since " << since;
    ASSERT_TRUE(x.data == y.data) << "since " << since;
  }
}

// A ring rebuilt from its snapshot answers every replay as the original.
TEST(Ring, RestoreAnswersLikeTheOriginal) {
  struct Case {
    int64_t size, total;
  };
  // Small rings are probed at every position; the real size at the
  // positions that matter.
  for (auto [size, total] : std::vector<Case>{{64, 0},
                                              {64, 10},
                                              {64, 64},
                                              {64, 65},
                                              {64, 200},
                                              {64, 1000},
                                              {RingSize, 5000},
                                              {RingSize, RingSize + 12345}}) {
    SCOPED_TRACE("size " + std::to_string(size) + ", total " + std::to_string(total));
    std::string s = stream(total);
    Ring a(size);
    writeChunked(a, s, {4096, 17});
    std::string snap = a.read(a.start());
    ASSERT_EQ(static_cast<int64_t>(snap.size()), std::min(total, size));
    Ring b(size);
    b.restore(snap, a.total());
    ASSERT_EQ(b.total(), a.total());
    ASSERT_EQ(b.start(), a.start());
    std::set<int64_t> sinces;
    if (size <= 64) {
      for (int64_t q = -2; q <= total + 3; ++q) sinces.insert(q);
    } else {
      sinces = probes(a, s);
    }
    expectSameReplays(a, b, sinces);
    // And both go on alike.
    std::string more = stream(total + 150).substr(static_cast<size_t>(total));
    a.write(more);
    b.write(more);
    expectSameReplays(a, b, {0, 1, a.start(), a.total() - 1, a.total()});
  }
}

// Snapshots that disagree with their total are clamped: the ring keeps the
// last bytes that fit, unknown positions read as zero bytes, and every
// later call stays inside the array.
TEST(Ring, RestoreClampsInconsistentSnapshots) {
  struct Case {
    const char* name;
    std::string data;
    int64_t total;
    int64_t wantStart, wantTotal;
    std::string wantHeld;  // read(Start())
  };
  const std::string z(3, '\0');
  const std::vector<Case> cases = {
      {"longer than its total", "abcdefgh", 5, 0, 5, "defgh"},
      {"shorter than its total", "xy", 5, 0, 5, z + "xy"},
      {"longer than the ring", std::string(10, 'a') + "0123456789abcdef", 100, 84, 100, "0123456789abcdef"},
      {"short and wrapped", "xyz", 20, 4, 20, std::string(13, '\0') + "xyz"},
      {"negative total", "abc", -4, 0, 0, ""},
      {"empty with a total", "", 3, 0, 3, z},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r(16);
    r.restore(c.data, c.total);
    EXPECT_EQ(r.start(), c.wantStart);
    EXPECT_EQ(r.total(), c.wantTotal);
    EXPECT_EQ(r.read(r.start()), c.wantHeld);
    for (int64_t since = -1; since <= r.total() + 1; ++since) {
      auto got = r.replay(since);
      EXPECT_EQ(got.from + static_cast<int64_t>(got.data.size()), r.total());
    }
    r.write("0123456789ABCDEFGHIJ");
    EXPECT_EQ(r.total(), c.wantTotal + 20);
    EXPECT_EQ(r.read(r.start()), "456789ABCDEFGHIJ");
  }
}

TEST(Ring, ResultsAreCopies) {
  Ring r(8);
  r.write("abcdef");
  auto got = r.replay(0);
  std::string held = r.read(2);
  r.write("XXXXXXXXXX");
  EXPECT_EQ(got.data, "abcdef");
  EXPECT_EQ(held, "cdef");
}

// Another process that maps the memory file sees the ring and the record
// as written: before the wrap, across it and after a write longer than the
// ring.
TEST(Ring, AdoptedMappingReadsAsWritten) {
  for (int64_t total : {0, 10, 64, 65, 200, 1000}) {
    SCOPED_TRACE("total " + std::to_string(total));
    Ring a(64, "pane/1");
    ASSERT_GE(a.fd(), 0);
    a.record().pid.store(4242);
    std::string s = stream(total);
    writeChunked(a, s, {7, 100, 1});
    auto b = Ring::adopt(UniqueFd(::fcntl(a.fd(), F_DUPFD_CLOEXEC, 0)));
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(b->key(), "pane/1");
    EXPECT_EQ(b->record().pid.load(), 4242);
    EXPECT_EQ(b->size(), 64);
    EXPECT_EQ(b->total(), total);
    EXPECT_EQ(b->start(), a.start());
    EXPECT_EQ(b->read(b->start()), s.substr(static_cast<size_t>(a.start())));
    expectSameReplays(a, *b, {0, 1, a.start(), total - 1, total, total + 1});
    // Writes through either mapping are one stream.
    b->write("\nmore");
    EXPECT_EQ(a.total(), total + 5);
    EXPECT_EQ(a.read(a.total() - 5), "\nmore");
  }
}

TEST(Ring, AdoptRefusesWhatIsNoRing) {
  // An unsealed file could be cut from under the mapping.
  UniqueFd plain(::memfd_create("x", MFD_CLOEXEC));
  ASSERT_EQ(::ftruncate(plain.get(), 8192), 0);
  EXPECT_FALSE(Ring::adopt(std::move(plain)));
  // Sealed, but not a ring.
  UniqueFd junk(::memfd_create("x", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::ftruncate(junk.get(), 8192), 0);
  ASSERT_EQ(::fcntl(junk.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
  EXPECT_FALSE(Ring::adopt(std::move(junk)));
}

// A writer killed at any instruction leaves [start, total) holding exactly
// the stream's bytes there. The byte at each position is a function of the
// position (with a prime period, so a byte put in the wrong slot shows), and
// the writer does nothing but write, so most kills land inside a copy.
TEST(Ring, WriterKilledMidWriteLeavesItConsistent) {
  constexpr int64_t Period = 65521;
  constexpr size_t MaxChunk = 3 * 4096 + 17;
  std::string pattern(Period + MaxChunk, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i % Period) * 7 + (i % Period) / 251);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ring r(4096);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Chunks of every size, some longer than the ring.
      int64_t pos = 0;
      for (size_t n = 1;; n = (n * 37 + 11) % MaxChunk + 1) {
        r.write({pattern.data() + pos % Period, n});
        pos += static_cast<int64_t>(n);
      }
    }
    // Kill it somewhere past a few wraps; where exactly is up to the
    // scheduler.
    const int64_t goal = 4096 * (3 + round);
    // The ring's end is the only sign of its progress: polled, with a bound
    // that only means "hung".
    const auto hung = std::chrono::steady_clock::now() + testutil::hungAfter(std::chrono::seconds(30));
    while (r.total() < goal && std::chrono::steady_clock::now() < hung) ::usleep(100);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_GE(r.total(), goal) << "the writer made no progress";
    auto a = Ring::adopt(UniqueFd(::fcntl(r.fd(), F_DUPFD_CLOEXEC, 0)));
    ASSERT_TRUE(a);
    const int64_t start = a->start(), total = a->total();
    ASSERT_LE(start, total);
    ASSERT_LE(total - start, 4096);
    std::string held = a->read(start);
    for (int64_t p = start; p < total; ++p)
      ASSERT_EQ(held[static_cast<size_t>(p - start)], pattern[static_cast<size_t>(p % Period)]) << "position " << p;
    // And it goes on from there.
    a->write("x");
    EXPECT_EQ(a->read(a->total() - 1), "x");
  }
}

}  // namespace
