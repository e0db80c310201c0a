// The per-user paths and the facts about the running executable that every
// subcommand shares. Paths are computed afresh on every call: nothing caches
// HOME.
#pragma once

#include <string>
#include <vector>

namespace dudave::cmd {

inline constexpr const char* Version = "0.1.0";

// "dudave 0.1.0 protocol 1 linux/amd64" for the build target.
std::string versionLine();

// $HOME/.kelmo, $HOME/.kelmo/dudave, $HOME/.kelmo/dudave/dudave.sock; relative
// to the working directory when HOME is unset or empty.
std::string kelmoDir();
std::string sockDir();
std::string sockPath();

// The running executable's absolute path with the kernel's " (deleted)"
// suffix cut; empty when unknown.
std::string exePath();
// The first 16 hex digits of the SHA-256 of the executable file's bytes;
// empty on any failure.
std::string buildID();

// Cuts a trailing " (deleted)".
std::string trimDeleted(const std::string& path);

}  // namespace dudave::cmd
