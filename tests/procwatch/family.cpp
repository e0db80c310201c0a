/*
 * Builds trees of real processes whose lives hang on one pipe. The constructor opens the pipes
 * before any fork, so members at every depth inherit them; fork and exec both go through forkExit,
 * which strips the child of what belongs to its parent. Numbers travel up one shared report pipe
 * and down a pipe per slot.
 */
#include "procwatch/family.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace procwatch_test {

Family::Family() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  holdR_ = p[0];
  holdW_ = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  repR_ = p[0];
  repW_ = p[1];
  for (int i = 0; i < Slots; ++i) {
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    cmdR_[i] = p[0];
    cmdW_[i] = p[1];
  }
}

Family::~Family() {
  // This goes first: it ends the read in members that are not direct children and so are not in
  // kids_. It also precedes closing the command pipes, so awaitCommand sees the end on the hold
  // pipe.
  if (holdW_ >= 0) ::close(holdW_);
  for (int pid : kids_) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(holdR_);
  ::close(repR_);
  ::close(repW_);
  for (int i = 0; i < Slots; ++i) {
    ::close(cmdR_[i]);
    if (cmdW_[i] >= 0) ::close(cmdW_[i]);
  }
}

int Family::forkExit(const std::function<void()>& body) {
  int pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // The test's process is single-threaded, so the child may run ordinary
    // code. It must drop the pipe's write end, or nobody ever sees its end.
    if (holdW_ >= 0) ::close(holdW_);
    holdW_ = -1;
    for (int& w : cmdW_) {
      if (w >= 0) ::close(w);
      w = -1;
    }
    // The copied list names the child's siblings; waitEnd would kill them if it stayed.
    kids_.clear();
    body();
    ::_exit(0);
  }
  kids_.push_back(pid);
  return pid;
}

int Family::fork(const std::function<void()>& body) {
  return forkExit([&] {
    body();
    waitEnd();
  });
}

int Family::exec(const std::vector<std::string>& argv, const std::string& dir) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The dup2 copy on descriptor 0 has no close-on-exec flag, so it alone of the pipe ends survives
  // the exec.
  return forkExit([&] {
    ::dup2(holdR_, 0);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  });
}

void Family::report(int v) {
  // An int is far below PIPE_BUF, so the write is atomic and reports from several members never
  // mix.
  while (::write(repW_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

int Family::next() {
  struct pollfd p {
    repR_, POLLIN, 0
  };
  int r;
  while ((r = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
  }
  // A member that reports -1, as after a failed listenLoopback, looks the same as a timeout.
  if (r <= 0) return -1;
  int v = -1;
  if (::read(repR_, &v, sizeof v) != sizeof v) return -1;
  return v;
}

void Family::waitEnd() {
  char c;
  // Nobody writes to this pipe, so the read returns 0 once the last write end is closed.
  while (::read(holdR_, &c, 1) != 0 && errno == EINTR) {
  }
  for (int pid : kids_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::_exit(0);
}

void Family::command(int slot, int v) {
  while (::write(cmdW_[slot], &v, sizeof v) < 0 && errno == EINTR) {
  }
}

int Family::awaitCommand(int slot) {
  struct pollfd p[2] = {{cmdR_[slot], POLLIN, 0}, {holdR_, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(1);
    }
    // The hold pipe only ever ends: the test is over.
    if (p[1].revents) waitEnd();
    int v = -1;
    if (::read(cmdR_[slot], &v, sizeof v) == sizeof v) return v;
  }
}

int listenLoopback(int port, int* fdOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  // Without fdOut the socket stays open until the process ends, which keeps the port listening.
  if (fdOut) *fdOut = fd;
  return ntohs(a.sin_port);
}

void setComm(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

int deadPid() {
  int pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace procwatch_test
