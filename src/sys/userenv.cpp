/*
 * Reads the process environment, as single variables with fallbacks or as a full copy.
 */
#include "sys/userenv.h"

#include <cstdlib>

extern char** environ;

namespace dudave::sys {

std::string envOr(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset: an empty SHELL gives /bin/sh.
  return v && *v ? v : dflt;
}

std::string homeDir() { return envOr("HOME", ""); }

std::string loginShell() { return envOr("SHELL", "/bin/sh"); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace dudave::sys
