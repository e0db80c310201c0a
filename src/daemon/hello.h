// What the client's hello reply tells about this daemon and its host: the
// protocol number, the capabilities, the build target and the host's name
// for its system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.h"
#include "daemon/loginpath.h"
#include "json/json.h"

namespace dudave::daemon {

inline constexpr int Protocol = 1;

// The one process-wide capability list: `dudave capabilities` prints it, the
// hello reports it, and an upgrade looks for "upgrade" in a candidate's list.
inline const std::vector<std::string> Capabilities = {"upgrade"};

// Names of the build target, as the application knows them.
#if defined(__x86_64__)
inline constexpr const char* Arch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* Arch = "arm64";
#else
#error "unknown target architecture"
#endif
inline constexpr const char* OS = "linux";

// The distribution's pretty name, else the kernel's type and release, else
// "linux".
std::string osName();
// The unquoted PRETTY_NAME value of os-release text; empty when there is none.
std::string prettyName(std::string_view text);

// What `capabilities` reports: the whole list when this daemon can replace
// itself (a known executable and a lock descriptor), else an empty list.
std::vector<std::string> capabilities(const Config& cfg);

// The ten members of the hello reply, keys in byte order. Probes the login
// PATH afresh (`probe`, no lock held) and stores it in `paths`.
json::Value helloInfo(const Config& cfg, PathCache& paths);

}  // namespace dudave::daemon
