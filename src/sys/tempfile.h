// Files made beside the file they will replace, so that a rename puts them in
// place in one step and readers see the old contents or the new, never a mix.
#pragma once

#include <string>
#include <utility>

#include "sys/error.h"
#include "sys/fd.h"

namespace dudave::sys {

// Creates a new file in `dir` named `prefix` followed by random digits,
// exclusively (so nobody else can have it open), close-on-exec, mode 0600.
// Returns it open for reading and writing with its path. Errors read
// "open DIR/PREFIX*: ...".
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, const std::string& prefix);

}  // namespace dudave::sys
