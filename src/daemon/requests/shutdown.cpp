// "shutdown": the daemon stops; with live sessions only when forced.
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  bool force = false;
};

constexpr json::Field<Args> Fields[] = {
    {"force", [](const json::Doc& v, Args& a) { return json::readBool(v, a.force); }},
};

Handled shutdown(const Context& ctx, const Args& a) { return ctx.shutdown(a.force); }

}  // namespace

extern const Request Shutdown = request<Args, Fields, shutdown>("shutdown");

}  // namespace dudave::daemon::requests
