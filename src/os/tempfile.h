// Files made under a fresh random name, so that no other writer (or a file
// left by one) can be met: the upgrade's state file, the temporary file of an
// atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace dudave::os {

// Creates a new file in `dir`, named `pattern` with its last "*" replaced by
// a random string (appended when there is none), exclusively and close-on-
// exec, with permissions `mode` less the umask. Returns the open file and its
// path; the error reads "open DIR/PATTERN: ...".
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, const std::string& pattern,
                                                    mode_t mode = 0600);

}  // namespace dudave::os
