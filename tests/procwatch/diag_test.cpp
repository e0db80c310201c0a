// The host's listening sockets through the socket diagnostics, against the
// /proc/net tables they stand in for, and the kernel threads that the
// process scan leaves out.
#include "procwatch/diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "procwatch/ports.h"
#include "procwatch/procfs.h"
#include "procwatch/procinfo.h"

using namespace dudave::procwatch;

namespace {

struct Sock {
  int fd = -1;
  uint64_t inode = 0;
  uint16_t port = 0;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP socket on the loopback address of `family`, bound to a port of the
// kernel's choice; listening when `listen` is set. False when the family is
// not available here.
bool loopback(int family, bool listen, Sock& s) {
  s.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
  if (listen && ::listen(s.fd, 4) != 0) return false;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  s.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  struct stat st;
  if (::fstat(s.fd, &st) != 0) return false;
  s.inode = st.st_ino;
  return true;
}

ListenInodes fromTable(const char* path) {
  ListenInodes out;
  std::string buf;
  if (procfs::readInto(path, buf)) listenInodes(buf, out);
  return out;
}

}  // namespace

TEST(DiagListenInodes, AgreesWithTheTables) {
  struct Family {
    int family;
    const char* table;
  };
  for (auto [family, table] : {Family{AF_INET, "/proc/net/tcp"}, Family{AF_INET6, "/proc/net/tcp6"}}) {
    Sock listening, bound, client;
    if (!loopback(family, true, listening)) {
      if (family == AF_INET6) continue;  // a host without IPv6
      FAIL() << "no IPv4 loopback listener";
    }
    ASSERT_TRUE(loopback(family, false, bound));
    // An established pair: neither end is a listening socket.
    ASSERT_TRUE(loopback(family, false, client));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getsockname(listening.fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&peer), len), 0);

    ListenInodes diag{{1, 1}};  // what was there stays
    ASSERT_TRUE(diagListenInodes(family, diag)) << family;
    ListenInodes tab = fromTable(table);
    for (const ListenInodes* got : {&diag, &tab}) {
      ASSERT_TRUE(got->contains(listening.inode)) << family;
      EXPECT_EQ(got->at(listening.inode), listening.port) << family;
      EXPECT_FALSE(got->contains(bound.inode)) << family;
      EXPECT_FALSE(got->contains(client.inode)) << family;
    }
    EXPECT_EQ(diag.at(1), 1);

    // A closed listener is gone from the next dump.
    uint64_t gone = listening.inode;
    ::close(listening.fd);
    listening.fd = -1;
    ListenInodes after;
    ASSERT_TRUE(diagListenInodes(family, after));
    EXPECT_FALSE(after.contains(gone)) << family;
  }
}

// One dump of both families, where the kernel answers it, holds what the
// two dumps of one family each hold.
TEST(DiagListenInodes, BothFamiliesInOneDump) {
  Sock v4, v6;
  ASSERT_TRUE(loopback(AF_INET, true, v4));
  bool six = loopback(AF_INET6, true, v6);
  Diag diag;
  ListenInodes both{{1, 1}};  // what was there stays
  if (!diag.listenBoth(both)) GTEST_SKIP() << "the kernel answers one family at a time";
  ListenInodes each{{1, 1}};
  ASSERT_TRUE(diag.listenInodes(AF_INET, each));
  if (six) {
    ASSERT_TRUE(diag.listenInodes(AF_INET6, each));
  }
  // Sockets of others may come and go between the dumps; ours stay.
  ASSERT_TRUE(both.contains(v4.inode));
  EXPECT_EQ(both.at(v4.inode), v4.port);
  if (six) {
    EXPECT_EQ(both.at(v6.inode), v6.port);
  }
  EXPECT_EQ(both.at(1), 1);
  for (auto& [inode, port] : each) EXPECT_TRUE(!both.contains(inode) || both.at(inode) == port) << inode;
  // And again on the same socket.
  ListenInodes again;
  ASSERT_TRUE(diag.listenBoth(again));
  EXPECT_TRUE(again.contains(v4.inode));
}

TEST(DiagListenInodes, UnknownFamilyLeavesTheTablesToDo) {
  ListenInodes got{{7, 80}};
  EXPECT_FALSE(diagListenInodes(AF_MAX + 1, got));
  EXPECT_EQ(got, (ListenInodes{{7, 80}}));
}

TEST(KernelThreads, OnlyChildrenOfKthreadd) {
  auto kthreads = kernelThreads();
  EXPECT_TRUE(std::ranges::is_sorted(kthreads));
  // Outside a pid namespace there are always some.
  if (name(2).name == "kthreadd" && parent(2) == 0) {
    EXPECT_FALSE(kthreads.empty());
  }
  for (int pid : kthreads) {
    int ppid = parent(pid);
    if (ppid != 0) {  // 0: ended meanwhile
      EXPECT_EQ(ppid, 2) << pid;
    }
  }
  // Never a user process: not this test nor any of its ancestors.
  for (int pid : ancestors(getpid())) EXPECT_FALSE(std::ranges::binary_search(kthreads, pid)) << pid;
}
