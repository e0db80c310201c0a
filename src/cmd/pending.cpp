// Subcommands whose work has not landed yet say so plainly.
#include "cmd/entry.h"

namespace dudave::cmd {

Status mcp() { return fail("mcp is not available in this build yet"); }
Status open(const std::vector<std::string>&) { return fail("open is not available in this build yet"); }

}  // namespace dudave::cmd
