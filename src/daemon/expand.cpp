/*
 * Chooses by prefix alone: "~bob/x" matches no special case, so it becomes a directory named
 * "~bob" under home.
 */
#include "daemon/expand.h"

#include "base/path.h"
#include "os/userenv.h"

namespace dudave::daemon {

std::string expand(const std::string& p) {
  if (p.empty() || p == "~") return os::homeDir();
  if (p.starts_with("~/")) return joinPath({os::homeDir(), std::string_view(p).substr(2)});
  if (p.starts_with("/")) return p;
  return joinPath({os::homeDir(), p});
}

}  // namespace dudave::daemon
