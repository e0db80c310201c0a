// The files and directories the daemon keeps for itself under the user's
// home (the store of hook generations, the browser shim, the upgrade's state
// file). Another program, or another user where a home is shared, may have
// put anything at those paths: a named pipe, a link to /dev/zero or to a
// file of the user's, a file without end. Reading one must never wait, never
// grow without bound and never follow a link; writing one must never open
// an existing name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dudave::os {

// The contents of the regular file at `path`, owned by our user and of at
// most `maxBytes` bytes. A link at `path` is not followed and a named pipe
// or device is not waited on: both are errors, as are a file of another
// owner and a longer file (which a caller treats as damaged). Errors read
// "open PATH: ...", "PATH: not a regular file", "PATH: owned by uid N, not
// by us", "PATH: larger than N bytes".
Result<std::string> readOwnFile(const std::string& path, size_t maxBytes);

// Replaces `path` with `data` in one step: the bytes go to a new file made
// exclusively under a random name in the same directory, with `mode` less
// the umask, which is then renamed over `path`. Whatever stood at `path`
// (a link included) is replaced, never written through. On failure `path`
// is unchanged and the new file removed.
Status writeOwnFile(const std::string& path, std::string_view data, mode_t mode);

// Makes sure that `dir` is a directory we may trust with our files: made
// (with missing parents) with mode `create` when absent; otherwise a real
// directory, not a link, owned by our user. An own directory whose mode
// grants more than `widest`, or keeps us from using it, is set to what
// `widest` allows plus our own rwx. Errors read "DIR: not a directory",
// "DIR: owned by uid N, not by us", or those of making or changing it.
Status ownDir(const std::string& dir, mode_t create, mode_t widest);

}  // namespace dudave::os
