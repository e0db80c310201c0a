// The daemon's settings: built-in defaults, no file, no options.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dudave::daemon {

using Duration = std::chrono::milliseconds;

struct Config {
  std::string Version;
  std::string Build;
  std::string Exe;
  int LockFD = -1;
  std::string HooksDir;
  Duration IdleTimeout{600'000};
  Duration ExitKeep{3'600'000};
  Duration ProcInterval{1'500};
  Duration HookInterval{500};
  int64_t MaxQueue = 16 * 1024 * 1024;
  int64_t MaxBacklog = 64 * 1024 * 1024;
  // How long a new connection may take to say hello before it is closed, so
  // that connections that never speak cannot pile up and hold descriptors.
  Duration HelloTimeout{30'000};
};

inline Config DefaultConfig() { return Config{}; }

}  // namespace dudave::daemon
