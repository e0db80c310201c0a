/*
 * Drives the Unix socket calls against real sockets in a temporary directory, so the answers come
 * from the kernel. One test follows a connection from listen to an exchange of bytes; the others
 * pin the error texts, the path limit and how a waiting accept is ended.
 */
#include "os/unixsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "os/io.h"
#include "support/testutil.h"

using namespace dudave;

namespace {
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
}  // namespace

TEST(UnixSock, ListenConnectAcceptAndPeer) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/s.sock";
  auto ln = os::listenUnix(path);
  ASSERT_TRUE(ln) << ln.error().text;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto c = os::connectUnix(path);
  ASSERT_TRUE(c) << c.error().text;
  // One thread can play both ends: connect completes into the listener's backlog, so accept finds
  // the connection waiting.
  auto a = os::acceptUnix(ln->get());
  ASSERT_TRUE(a) << a.error().text;
  for (int fd : {ln->get(), c->get(), a->get()}) EXPECT_TRUE(cloexec(fd));

  auto cred = os::peerCred(a->get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->uid, getuid());
  EXPECT_EQ(cred->pid, getpid());

  ASSERT_TRUE(os::writeAll(c->get(), "ping"));
  char buf[4];
  ASSERT_EQ(*os::readFull(a->get(), buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(UnixSock, Errors) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/s.sock";
  auto c = os::connectUnix(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "dial unix " + path + ": connect: no such file or directory");

  auto ln = os::listenUnix(path);
  ASSERT_TRUE(ln);
  auto again = os::listenUnix(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "listen unix " + path + ": bind: address already in use");

  // A socket file whose listener is gone refuses connections.
  ln->reset();
  c = os::connectUnix(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "dial unix " + path + ": connect: connection refused");

  // Linux holds a socket path in 108 bytes, so 120 characters after the directory cannot fit.
  std::string longPath = dir.path() + "/" + std::string(120, 'x');
  EXPECT_FALSE(os::listenUnix(longPath));
  EXPECT_FALSE(os::connectUnix(longPath));
}

TEST(UnixSock, ShutdownWakesAccept) {
  testutil::TempDir dir;
  auto ln = os::listenUnix(dir.path() + "/s.sock");
  ASSERT_TRUE(ln);
  // Shutdown ends an accept that is already blocked. If it runs first, accept fails at once, so
  // the threads may go in either order.
  std::thread t([&] { ::shutdown(ln->get(), SHUT_RDWR); });
  auto a = os::acceptUnix(ln->get());
  t.join();
  EXPECT_FALSE(a);
}
