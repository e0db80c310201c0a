#include "sys/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "sys/thread.h"

extern char** environ;

namespace dudave::sys {

namespace {

// posix_spawn's setup objects, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Status spawnDetached(const std::vector<std::string>& argv, int outFd) {
  if (argv.empty()) return fail("fork/exec: no program");
  const std::string what = "fork/exec " + argv[0];

  SpawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.fa, outFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.fa, outFd, 2);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return fail(sysError(rc, what));

  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  rc = posix_spawn(&pid, av[0], &s.fa, &s.attr, av.data(), environ);
  if (rc != 0) return fail(sysError(rc, what));

  // posix_spawn makes the program our child. We may live on for long (an
  // attach bridge) while it ends early (a daemon that lost the race for the
  // lock), so a thread waits for exactly this pid; when we end first, the
  // program is handed to init with everything else we leave behind.
  // No thread to spare: the program runs regardless and is reaped by init
  // once we are gone.
  (void)startDetached([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace dudave::sys
