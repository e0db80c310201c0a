// Real processes for the watch's tests: children (and their children) forked
// from the test, each running a small body and then blocking until the test
// ends. They block on reading a pipe whose only writer is the test, so when
// the Family goes, every member ends, even those re-parented away from it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace procwatch_test {

class Family {
 public:
  Family();
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // Forks a process that runs `body` and then waits for the end. Callable
  // from inside a member to fork a grandchild. Returns the new pid.
  int fork(const std::function<void()>& body);
  // Like fork, but the body's process exits when the body returns.
  int forkExit(const std::function<void()>& body);
  // Forks a process that runs argv[0] with `argv`, in `dir` when given; its
  // standard input is the blocking pipe, so a shell's "read" waits for the end.
  int exec(const std::vector<std::string>& argv, const std::string& dir = "");

  // In a member: send a number to the test.
  void report(int v);
  // In the test: the next number reported, or -1 after 60 s (a bound on a
  // hang: forking a sanitizer build on a loaded machine is slow).
  int next();

  // In a member: block until the end of the test.
  [[noreturn]] void waitEnd();

  // Commands from the test to members, on numbered slots (0 to 7), each
  // served by whichever member reads it.
  static constexpr int Slots = 8;
  // In the test: sends `v` on `slot`.
  void command(int slot, int v);
  // In a member: the next command on `slot`; the member exits at the end of
  // the test instead.
  int awaitCommand(int slot);

 private:
  int holdR_ = -1, holdW_ = -1;  // holdW_ stays open only in the test
  int repR_ = -1, repW_ = -1;
  int cmdR_[Slots], cmdW_[Slots];  // cmdW_ stays open only in the test
  std::vector<int> kids_;          // this process's own children
};

// A TCP socket listening on 127.0.0.1 with a port of the kernel's choice (or
// `port`, shared through SO_REUSEPORT); returns the port, or -1, and the
// socket in `*fd` when asked.
int listenLoopback(int port = 0, int* fd = nullptr);

// Sets the calling process's short command name.
void setComm(const char* name);

// The pid of a process that has just ended and been reaped.
int deadPid();

}  // namespace procwatch_test
