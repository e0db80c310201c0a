// "sessions": every registered session, live or exited. Read-only, so the
// status role answers it as well.
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

Handled sessions(const Context& ctx) { return Reply::ok(json::object({{"sessions", ctx.listSessions()}})); }

}  // namespace

extern const Request Sessions = request<sessions>("sessions", ReadOnly);

}  // namespace dudave::daemon::requests
