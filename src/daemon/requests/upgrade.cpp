// "upgrade": the daemon becomes the program at `path` (its own executable
// when none is given) in this process, sessions and all, or rolls back.
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  std::string path;
};

constexpr json::Field<Args> Fields[] = {
    {"path", [](const json::Doc& v, Args& a) { return json::readString(v, a.path); }},
};

Handled upgrade(const Context& ctx, const Args& a) { return ctx.upgrade(a.path); }

}  // namespace

extern const Request Upgrade = request<Args, Fields, upgrade>("upgrade");

}  // namespace dudave::daemon::requests
