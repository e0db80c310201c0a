/*
 * Gives the tests a scratch directory, the path of the program under test, and a way to run a
 * program to its end. A TempDir owns its directory from constructor to destructor, so it has to
 * outlive whatever uses the path. runProgram feeds the child's input first, then drains both
 * output streams together, and reaps the child only after both have ended.
 */
#include "support/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/dudave-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string dudaveBin() {
#ifdef DUDAVE_BIN
  return DUDAVE_BIN;
#else
  return "dudave";
#endif
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& stdinData) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves close-on-exec off on the copies, so the child keeps descriptors 0 to 2 while the
  // pipe originals vanish at exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env.empty() ? environ : ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // If the parent kept out[1] or err[1] open, the reads below would never see the end of the
  // stream.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  if (!stdinData.empty()) {
    // The program may end without reading its input (a command that fails
    // at once): the write then fails with EPIPE instead of killing the test.
    ::signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], stdinData.data(), stdinData.size());
  }
  close(in[1]);
  RunResult r;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace testutil
