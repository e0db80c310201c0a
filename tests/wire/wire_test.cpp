/*
 * Checks the frame format in both directions, byte by byte when building and through a socketpair
 * when reading. A frame is a four-byte big-endian length, a type byte and a payload; the length
 * counts the type and the payload but not itself. The payload of a data frame starts with a
 * four-byte channel number, which splitData separates from the data. Reading has to tell a clean
 * end between frames from an end inside one.
 */
#include "wire/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "os/io.h"

using namespace dudave;

namespace {

// Takes one int per byte, so zeros and values above 127 can be written without string escapes:
// 0x44 becomes 'D'.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Feeds `input` through a socketpair (then closes it) and reads one frame.
Result<wire::Frm> readFrom(const std::string& input) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd r(sv[0]), w(sv[1]);
  // The largest inputs here are over 4 MB, more than a socket buffer can be expected to hold, so
  // writing must overlap with reading.
  std::thread t([&] {
    (void)os::writeAll(w.get(), input);
    shutdown(w.get(), SHUT_WR);
  });
  os::BufReader br(r.get());
  auto f = wire::read(br);
  // A refused frame leaves input unread and the writer perhaps blocked; shutting down this end
  // makes its write fail, so the join returns.
  shutdown(r.get(), SHUT_RDWR);
  t.join();
  return f;
}

}  // namespace

TEST(Wire, BuildsFrames) {
  // Length 7 is one type byte, four channel bytes and the two bytes of "hi".
  EXPECT_EQ(wire::data(7, "hi"), bytes({0, 0, 0, 7, 0x44, 0, 0, 0, 7, 0x68, 0x69}));
  EXPECT_EQ(wire::json(json::Value::object()), bytes({0, 0, 0, 3, 0x4A, 0x7B, 0x7D}));
  EXPECT_EQ(wire::frame('J', {"a", "", "bc"}), bytes({0, 0, 0, 4, 'J', 'a', 'b', 'c'}));
  EXPECT_EQ(wire::data(1, ""), bytes({0, 0, 0, 5, 'D', 0, 0, 0, 1}));
  EXPECT_EQ(wire::dataHead(7, 2) + "hi", wire::data(7, "hi"));
}

TEST(Wire, ReadCases) {
  struct Case {
    const char* name;
    std::string input;
    dudave::ErrorKind kind;  // Other = success
    char type;
    size_t payloadLen;
  };
  // 0x00400000 is 4194304, the largest length accepted; less the type byte, 4194303 bytes of
  // payload remain.
  std::string exact = bytes({0, 0x40, 0, 0, 'J'}) + std::string(4194303, 'x');
  // With no byte read the end is Eof; once the length has begun, even if only the length arrived,
  // it is UnexpectedEof. The failing rows leave type and payloadLen at 0, and these are not
  // compared.
  std::vector<Case> cases = {
      {"empty frame", bytes({0, 0, 0, 0}), dudave::ErrorKind::EmptyFrame, 0, 0},
      {"largest frame", exact, dudave::ErrorKind::Other, 'J', 4194303},
      {"too large", bytes({0, 0x40, 0, 1}) + "J", dudave::ErrorKind::FrameTooLarge, 0, 0},
      {"length 1", bytes({0, 0, 0, 1, 'D'}), dudave::ErrorKind::Other, 'D', 0},
      {"odd type", bytes({0, 0, 0, 2, 'Z', 'q'}), dudave::ErrorKind::Other, 'Z', 1},
      {"clean end", "", dudave::ErrorKind::Eof, 0, 0},
      {"end inside length", bytes({0, 0}), dudave::ErrorKind::UnexpectedEof, 0, 0},
      {"end before body", bytes({0, 0, 0, 3}), dudave::ErrorKind::UnexpectedEof, 0, 0},
      {"end after a full-size header", bytes({0, 0x40, 0, 0}), dudave::ErrorKind::UnexpectedEof, 0, 0},
      {"end inside body", bytes({0, 0, 0, 3, 'J', '{'}), dudave::ErrorKind::UnexpectedEof, 0, 0},
      // The payload's buffer grows with the bytes that came: past its
      // first piece, at an odd size, and cut short after it grew.
      {"body in growing pieces", bytes({0, 0x10, 0, 2, 'J'}) + std::string(0x100001, 'y'), dudave::ErrorKind::Other,
       'J', 0x100001},
      {"end after the buffer grew", bytes({0, 0x40, 0, 0, 'J'}) + std::string(300000, 'z'),
       dudave::ErrorKind::UnexpectedEof, 0, 0},
  };
  for (auto& c : cases) {
    auto f = readFrom(c.input);
    if (c.kind == dudave::ErrorKind::Other) {
      ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().text;
      EXPECT_EQ(f->type, c.type) << c.name;
      EXPECT_EQ(f->payload.size(), c.payloadLen) << c.name;
    } else {
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_EQ(f.error().kind, c.kind) << c.name << ": " << f.error().text;
    }
  }
  // No body follows, yet the error is about size: the length is judged before the body is read.
  auto big = readFrom(bytes({0, 0x40, 0, 1}));
  EXPECT_TRUE(wire::isTooLarge(big.error()));
  EXPECT_EQ(big.error().text, "wire: frame too large");
  EXPECT_EQ(readFrom(bytes({0, 0, 0, 0})).error().text, "wire: empty frame");
  EXPECT_TRUE(wire::isEof(readFrom("").error()));
}

TEST(Wire, ReadsBackToBackFrames) {
  std::string in = wire::data(3, "abc") + wire::json(json::object({{"a", 1}}));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd r(sv[0]), w(sv[1]);
  ASSERT_TRUE(os::writeAll(w.get(), in));
  w.reset();
  // Both frames must go through one reader, as its buffer may already hold the start of the
  // second.
  os::BufReader br(r.get());
  auto a = wire::read(br);
  ASSERT_TRUE(a);
  auto sp = wire::splitData(a->payload);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->channel, 3u);
  EXPECT_EQ(sp->data, "abc");
  auto b = wire::read(br);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, R"({"a":1})");
  EXPECT_TRUE(wire::isEof(wire::read(br).error()));
}

TEST(Wire, SplitData) {
  EXPECT_EQ(wire::splitData("").error().text, "wire: short data frame");
  EXPECT_EQ(wire::splitData("abc").error().text, "wire: short data frame");
  // The data shares the payload's buffer, so the payloads must outlive it.
  const std::string p9 = bytes({0, 0, 0, 9}), pMax = bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'});
  // Four bytes are the least that splits: a channel with empty data.
  auto s = wire::splitData(p9);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->channel, 9u);
  EXPECT_TRUE(s->data.empty());
  auto t = wire::splitData(pMax);
  EXPECT_EQ(t->channel, 0xFFFFFFFFu);
  EXPECT_EQ(t->data, "x");
}
