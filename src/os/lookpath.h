// Finding a program the way a shell does.
#pragma once

#include <string>

#include "base/error.h"

namespace dudave::os {

// A name with a "/" is returned as it is. Otherwise the directories of our
// PATH are searched in order for an executable regular file of that name
// (an empty entry is the current directory); the error names the program:
// `exec: "NAME": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

}  // namespace dudave::os
