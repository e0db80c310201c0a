// "kill": a session leaves the registry and its shell gets its hang-up.
#include <algorithm>

#include "daemon/client.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  std::string key;
};

constexpr json::Field<Args> Fields[] = {
    {"key", [](const json::Doc& v, Args& a) { return json::readString(v, a.key); }},
};

Handled killSession(const Context& ctx, const Args& a) {
  auto& c = ctx.client();
  session::SessionPtr s;
  {
    std::lock_guard lk(ctx.mu());
    // A replaced client must not end a session the new one shows.
    if (!ctx.currentLocked()) return std::nullopt;
    auto& sessions = ctx.sessionsLocked();
    auto it = sessions.find(a.key);
    if (it != sessions.end()) {
      s = it->second;
      sessions.erase(it);
      std::erase_if(c->chans, [&](auto& e) { return e.second->s == s; });
      ctx.endViewsLocked(s);
      ctx.forgetLocked(s);
    }
  }
  if (s) {
    ctx.sendToKeeper();
    s->kill();
  }
  return Reply::ok();
}

}  // namespace

extern const Request Kill = request<Args, Fields, killSession>("kill", ForViewers);

}  // namespace dudave::daemon::requests
