// Replacing the running program in place, and the descriptors it hands to
// its successor. Everything else a process of ours opens is close-on-exec
// from the start, so these are the only descriptors (with the standard
// streams) that cross the exec.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dudave::os {

// A duplicate of `fd` that stays open across exec, numbered above the
// standard streams so that the successor can never mistake it for one.
Result<int> dupInheritable(int fd);

// Marks every descriptor from `low` on close-on-exec, so that whatever our
// parent left open without the mark stays with this program only.
void closeOnExecFrom(int low);

// execve of `path` with `argv` and our environment as it is now. Returns
// only when the exec failed, with "PATH: <reason>".
Error execInPlace(const std::string& path, const std::vector<std::string>& argv);

}  // namespace dudave::os
