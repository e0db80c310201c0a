#include "os/detached.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/thread.h"
#include "os/spawn.h"

namespace dudave::os {

Status spawnDetached(const std::vector<std::string>& argv, int outFd, const std::vector<std::string>* env) {
  if (argv.empty()) return fail("fork/exec: no program");
  Spawn s(SpawnGroup::NewSession);
  s.open(0, "/dev/null", O_RDONLY);
  s.dup2(outFd, 1);
  s.dup2(outFd, 2);
  auto started = s.start(argv[0], argv, env);
  if (!started) return fail(started.error());
  const pid_t pid = *started;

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

}  // namespace dudave::os
