/*
 * Collects attributes and file actions for posix_spawn, then starts the program with them. Set-up
 * calls do not report their own failures: the first error number stays in err_, later recordings
 * are skipped, and start returns it before anything is spawned. A directory that cannot be opened
 * is the exception, reported by chdir at once. Set-up therefore comes first and start last.
 */
#include "os/spawn.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

#include "os/faults.h"
#include "os/limits.h"

extern char** environ;

namespace dudave::os {

namespace {

// The NUL-terminated array of pointers that exec takes; it points into `v`,
// which must outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  // exec's signature wants char* without const, hence the cast.
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Spawn::Spawn(SpawnGroup group) {
  posix_spawnattr_init(&attr_);
  posix_spawn_file_actions_init(&actions_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  flags |= group == SpawnGroup::NewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setsigdefault(&attr_, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
  // Group 0 means the child's own pid becomes the group id. A new session makes its own group, so
  // only this case sets one.
  if (rc == 0 && group == SpawnGroup::NewProcessGroup) rc = posix_spawnattr_setpgroup(&attr_, 0);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
  err_ = rc;
}

Spawn::~Spawn() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attr_);
}

void Spawn::open(int fd, const char* path, int flags) {
  if (err_ == 0) err_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
}

void Spawn::dup2(int from, int to) {
  if (err_ == 0) err_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
}

Status Spawn::chdir(const std::string& dir) {
  if (dir.empty()) return {};
  dir_ = UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Out of descriptors, the directory is fine: the error must say so.
  if (!dir_) return fail(sysError(errno, (isShortage(errno) ? "open " : "chdir ") + dir));
  // The action names the descriptor by number and runs in the child, so a closeFrom that covers it
  // has to be added after this call.
  if (err_ == 0) err_ = posix_spawn_file_actions_addfchdir_np(&actions_, dir_.get());
  return {};
}

void Spawn::closeFrom(int lowest) {
  if (err_ == 0) err_ = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
}

Result<pid_t> Spawn::start(const std::string& path, const std::vector<std::string>& argv,
                           const std::vector<std::string>* env, bool searchPath) {
  const std::string what = "fork/exec " + path;
  if (err_ != 0) return fail(sysError(err_, what));
  if (int e = injectedFault(FaultPoint::Spawn)) return fail(sysError(e, what));
  auto av = cStrings(argv);
  std::vector<char*> ev;
  if (env) ev = cStrings(*env);
  char** envp = env ? ev.data() : environ;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  int rc = searchPath && path.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, path.c_str(), &actions_, &attr_, av.data(), envp)
               : ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, av.data(), envp);
  // The recorded action still names this descriptor, so an object given a directory serves one
  // start.
  dir_.reset();
  if (rc != 0) return fail(sysError(rc, what));
  giveStartLimit(pid);
  return pid;
}

}  // namespace dudave::os
