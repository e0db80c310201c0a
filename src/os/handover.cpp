/*
 * Prepares descriptors for an exec and performs it. closeOnExecFrom must run before
 * dupInheritable, or it would mark the duplicates too and the successor would lose them.
 */
#include "os/handover.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace dudave::os {

Result<int> dupInheritable(int fd) {
  // F_DUPFD takes the lowest free number from 3 up and leaves close-on-exec clear on the
  // duplicate.
  int d = ::fcntl(fd, F_DUPFD, 3);
  if (d < 0) return fail(sysError(errno, "dup"));
  return d;
}

void closeOnExecFrom(int low) {
  if (::close_range(static_cast<unsigned>(low), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one by one.
  for (int fd = low, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

Error execInPlace(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  ::execve(path.c_str(), av.data(), environ);
  // Reached only on failure, as a successful execve never returns.
  return sysError(errno, path);
}

}  // namespace dudave::os
