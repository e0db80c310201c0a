// What the user's environment says about the user: the home directory, the
// login shell, the whole environment. Read from the environment and never
// from the password database, which a static build cannot reach. Read afresh
// on every call: nothing here caches.
#pragma once

#include <string>
#include <vector>

namespace dudave::os {

// HOME; "" when unset or empty.
std::string homeDir();

// SHELL; "/bin/sh" when unset or empty.
std::string loginShell();

// The variable's value; `dflt` when it is unset or empty.
std::string envOr(const char* name, const char* dflt);

// Our own environment, "NAME=value" entries in order.
std::vector<std::string> environment();

// The entries of our environment that a login sets up for the user and
// nothing else: HOME, USER, LOGNAME, SHELL, PATH, LANG, LC_*, TZ, in order.
// What one program added for itself (an agent's keys, its terminal) is left
// out.
std::vector<std::string> loginEnvironment();

}  // namespace dudave::os
