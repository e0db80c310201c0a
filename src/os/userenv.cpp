/*
 * Answers questions about the user by reading the process environment, either one variable with a
 * fallback or a copied list of entries.
 */
#include "os/userenv.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace dudave::os {

std::string envOr(const char* name, const char* dflt) {
  const char* v = std::getenv(name);
  return v && *v ? v : dflt;
}

std::string homeDir() { return envOr("HOME", ""); }

std::string loginShell() { return envOr("SHELL", "/bin/sh"); }

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> loginEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    // Without "=" find gives npos and the name spans the whole entry, so "PATH" alone is dropped
    // while "PATH=" is kept.
    if (name.size() == kv.size()) continue;
    bool login = name.starts_with("LC_");
    for (std::string_view n : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "TZ"}) login = login || name == n;
    if (login) out.emplace_back(kv);
  }
  return out;
}

}  // namespace dudave::os
