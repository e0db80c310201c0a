// The per-user paths and the facts about the running executable that every
// subcommand shares. Paths are computed afresh on every call: nothing caches
// HOME.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dudave::cmd {

inline constexpr const char* Version = "0.1.0";

// "dudave 0.1.0 protocol 1 linux/amd64" for the build target.
std::string versionLine();

// $HOME/.kelmo, $HOME/.kelmo/dudave, $HOME/.kelmo/dudave/dudave.sock; relative
// to the working directory when HOME is unset or empty.
std::string kelmoDir();
std::string sockDir();
std::string sockPath();

// Fails with "HOME is not set" when HOME is unset or empty: the paths above
// would then be relative to whatever directory a command runs in, and a
// daemon's socket and lock could land anywhere.
Status requireHome();

// Makes $HOME/.kelmo and the socket directory when missing and checks that
// both are ours to trust: real directories, not links, owned by our user
// (else another user who made them in a shared place would own our socket
// and our shim). A wrong mode of our own is mended: the socket directory is
// set to 0700, and .kelmo loses any write permission of group and others.
Status ownSockDir();

// The running executable's absolute path with the kernel's " (deleted)"
// suffix cut; empty when unknown.
std::string exePath();
// The first 16 hex digits of the SHA-256 of the executable file's bytes;
// empty on any failure.
std::string buildID();

// Cuts a trailing " (deleted)".
std::string trimDeleted(const std::string& path);

}  // namespace dudave::cmd
