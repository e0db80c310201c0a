// Paths as the application names them, on this host.
#pragma once

#include <string>

namespace dudave::daemon {

// The host path for a path from the application: "" and "~" are the home
// directory, "~/rest" and any relative path are taken under it (cleaned), an
// absolute path is used unchanged.
std::string expand(const std::string& p);

}  // namespace dudave::daemon
