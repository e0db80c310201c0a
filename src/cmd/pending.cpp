// Subcommands whose work has not landed yet say so plainly.
#include "cmd/entry.h"

namespace dudave::cmd {

Status resume(const std::string&) { return fail("resume is not available in this build yet"); }

}  // namespace dudave::cmd
