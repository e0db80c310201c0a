// The pieces of trimming that stand on their own.
#pragma once

#include <cstdint>

#include "sys/error.h"

namespace dudave::hooks {

// Where the last `keep` lines of the first `off` bytes of `fd` begin, as a
// length from the end: the byte at off-1 ends the last line and is not
// counted, empty lines count, and with fewer lines the whole `off` bytes are
// kept. Reads backwards in bounded pieces; fails when the file is shorter
// than `off`.
Result<int64_t> lastLines(int fd, int64_t off, int keep);

}  // namespace dudave::hooks
