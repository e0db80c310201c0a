#include "os/pollfile.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using dudave::os::PollFile;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
};

std::unique_ptr<PollFile> wrap(int fd) {
  auto f = PollFile::make(dudave::UniqueFd(fd));
  EXPECT_TRUE(f);
  return f ? std::move(*f) : nullptr;
}

TEST(PollFile, DeadlineCutsAPendingReadAndHoldsUntilCleared) {
  Pipe p;
  auto f = wrap(p.r);
  char buf[16];
  auto pending = std::async(std::launch::async, [&] { return f->read(buf, sizeof buf); });
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);  // really blocked
  ASSERT_TRUE(f->setReadDeadline(PollFile::Clock::now()));
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, dudave::ErrorKind::Deadline);

  // Data waiting does not lift a passed deadline: nothing is consumed.
  ASSERT_EQ(write(p.w, "abc", 3), 3);
  EXPECT_FALSE(f->read(buf, sizeof buf));
  ASSERT_TRUE(f->clearReadDeadline());
  auto n = f->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");

  // A deadline in the future ends a read that gets nothing.
  ASSERT_TRUE(f->setReadDeadline(PollFile::Clock::now() + 30ms));
  auto late = f->read(buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, dudave::ErrorKind::Deadline);
  close(p.w);
}

TEST(PollFile, CloseWakesReaderAndWriterThenReleasesTheDescriptor) {
  Pipe in, out;  // read from one, fill the other
  int rfd = in.r, wfd = out.w;
  auto rf = wrap(in.r);
  auto wf = wrap(out.w);
  char buf[16];
  auto reading = std::async(std::launch::async, [&] { return rf->read(buf, sizeof buf); });
  // Fill the pipe so that the writer blocks.
  std::string big(1 << 20, 'x');
  auto writing = std::async(std::launch::async, [&] { return wf->writeAll(big); });
  ASSERT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(writing.wait_for(50ms), std::future_status::timeout);

  rf->close();
  wf->close();
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
  auto r = reading.get();
  auto w = writing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, dudave::ErrorKind::Closed);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, dudave::ErrorKind::Closed);
  // Both users are gone, so both numbers are released.
  EXPECT_EQ(fcntl(rfd, F_GETFD), -1);
  EXPECT_EQ(fcntl(wfd, F_GETFD), -1);
  // And everything after close fails without touching a descriptor.
  EXPECT_FALSE(rf->read(buf, sizeof buf));
  EXPECT_FALSE(rf->dup());
  EXPECT_FALSE(rf->ioctl(FIONREAD, buf));
  EXPECT_FALSE(rf->setReadDeadline(PollFile::Clock::now()));
  rf->close();
  close(in.w);
  close(out.r);
}

// A held write stops where it is and says how far it got, so that the rest
// can be handed on intact; nothing at all is written until the release.
TEST(PollFile, HeldWritesStopWhereTheyAreUntilReleased) {
  Pipe p;
  auto f = wrap(p.w);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  size_t written = 0;
  auto writing = std::async(std::launch::async, [&] { return f->writeAll(big, &written); });
  ASSERT_EQ(writing.wait_for(50ms), std::future_status::timeout);  // the pipe is full
  f->holdWrites();
  ASSERT_EQ(writing.wait_for(20s), std::future_status::ready);
  auto w = writing.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, dudave::ErrorKind::Held);
  int inPipe = 0;
  ASSERT_EQ(ioctl(p.r, FIONREAD, &inPipe), 0);
  EXPECT_EQ(written, static_cast<size_t>(inPipe));

  // Room alone does not end the hold.
  std::string got(static_cast<size_t>(inPipe), '\0');
  ASSERT_EQ(read(p.r, got.data(), got.size()), inPipe);
  EXPECT_EQ(f->tryWrite("more"), size_t{0});
  ASSERT_FALSE(f->writeAll("more"));
  ASSERT_EQ(ioctl(p.r, FIONREAD, &inPipe), 0);
  EXPECT_EQ(inPipe, 0);

  f->releaseWrites();
  auto rest = std::async(std::launch::async, [&] { return f->writeAll(std::string_view(big).substr(written)); });
  std::string tail(big.size() - written, '\0');
  for (size_t off = 0; off < tail.size();) {
    ssize_t n = read(p.r, tail.data() + off, tail.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ASSERT_TRUE(rest.get());
  EXPECT_TRUE(got + tail == big);
  close(p.r);
}

TEST(PollFile, DupIsInheritable) {
  Pipe p;
  auto f = wrap(p.r);
  auto d = f->dup();
  ASSERT_TRUE(d);
  EXPECT_EQ(fcntl(*d, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(*d, F_GETFL) & O_NONBLOCK, 0);  // the mode is shared
  close(*d);
  close(p.w);
}

}  // namespace
