// The environment and working directory a session's shell starts with.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dudave::session {

// The shell's environment, "NAME=value" in order: `base` (entries without
// "=" skipped), then TERM, COLORTERM, KELMO_PANE, KELMO_REMOTE, LANG when
// neither LANG nor LC_ALL has a value, then `extra`, which overrides all of
// them. A name keeps the place where it first appeared; a later assignment
// only replaces its value.
std::vector<std::string> buildEnv(const std::string& key, const std::map<std::string, std::string>& extra,
                                  const std::vector<std::string>& base);

// `cwd` when it names an existing directory, else HOME, else "" (our own
// working directory).
std::string dirOrHome(const std::string& cwd);

}  // namespace dudave::session
