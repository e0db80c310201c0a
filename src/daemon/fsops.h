// The file operations of the client link: list, stat, read and write of host
// paths, with the daemon user's rights and no restriction of their own. Each
// returns the reply's fields, or the error word of the failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "daemon/msg.h"
#include "json/json.h"

namespace dudave::daemon {

inline constexpr int64_t ListDefaultMax = 2'000;
inline constexpr int64_t ReadLimit = 3 * 1024 * 1024;
inline constexpr unsigned NewFileMode = 0644;
inline constexpr unsigned NewDirMode = 0755;

// The arguments of the file requests; each request reads the ones it names
// (requests/fs_*.cpp).
struct FsArgs {
  std::string path;
  int64_t max = 0;
  std::optional<int64_t> maxBytes;  // unset apart from 0
  std::string data;
  std::optional<int64_t> mode;  // unset apart from 0
};

// {"entries":[{"name","dir","size","link"}...],"truncated"}: the first `max`
// entries by name (2,000 when max is not positive). A link reports what it
// points to, or the entry's own kind with size 0 when that cannot be seen.
Reply fsList(const FsArgs& m);

// {"dir","exists","size"}, links followed; a path that does not exist, or
// that continues below a file, is "exists" false rather than an error.
Reply fsStat(const FsArgs& m);

// {"data","size"}: standard Base64 of at most max_bytes bytes (clamped to
// 0..3 MiB) from the start of the file, and the file's size. Without
// max_bytes a file above 3 MiB is "efbig"; a directory is "eisdir".
Reply fsRead(const FsArgs& m);

// {}: replaces the file with the Base64-decoded data ("bad data" when it is
// not padded standard Base64; line breaks are skipped). Missing parent
// directories are made 0755; the file gets `mode`'s rwx bits, else the old
// file's, else 0644. The data goes to an exclusive temporary file in the same
// directory that is renamed over the target, so readers see the old or the
// new contents, never a mix; it is removed on every failure.
Reply fsWrite(const FsArgs& m);

// The error word of a failed step: "enoent", "enotdir", "eisdir", "eacces"
// (EACCES or EPERM), else the error's full text.
std::string fsErr(const Error& e);

}  // namespace dudave::daemon
