// The pieces of trimming that stand on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace dudave::hooks {

// Where the kept part of the first `off` bytes of `fd` begins, as a length
// from the end: the last `keep` lines, but no more than `maxBytes` bytes of
// whole lines (none when the last line alone is longer). The byte at off-1
// ends the last line and is not counted, empty lines count, and with fewer
// lines the whole `off` bytes are kept when they fit. Reads backwards at
// most maxBytes+1 bytes; fails when the file is shorter than `off`.
Result<int64_t> lastLines(int fd, int64_t off, int keep, int64_t maxBytes);

// The file a trim of the hook file at `path` may replace: the file itself,
// or the file its symbolic link names when that lies in the same directory;
// either only when it is a regular file of ours. Nothing otherwise: a link
// is never replaced, and a file elsewhere or another's is not ours to cut.
std::optional<std::string> trimTarget(const std::string& path);

}  // namespace dudave::hooks
