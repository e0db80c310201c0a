// Directory creation.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace dudave::os {

// Creates `path` and any missing parents, each with `mode` (less the
// umask). An existing directory is success; an existing non-directory fails
// with "mkdir PATH: not a directory".
Status mkdirAll(const std::string& path, mode_t mode);

}  // namespace dudave::os
