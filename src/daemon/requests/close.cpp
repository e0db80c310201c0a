// "close": a pane channel ends; its session goes on without it.
#include "daemon/client.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  uint32_t channel = 0;
};

constexpr json::Field<Args> Fields[] = {
    {"channel", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.channel); }},
};

Handled closeChannel(const Context& ctx, const Args& a) {
  // Not null here: without the ReadOnly flag, the status role is not served this request.
  auto& c = ctx.client();
  {
    std::lock_guard lk(ctx.mu());
    auto it = c->chans.find(a.channel);
    if (it != c->chans.end()) {
      // Copied before the erase, which may free the attachment holding it; the detach also needs
      // that attachment still alive.
      auto s = it->second->s;
      s->detach(it->second.get());
      c->chans.erase(it);
      ctx.appLeftLocked(s);
    }
  }
  // An unknown or already closed channel is answered with success too.
  return Reply::ok();
}

}  // namespace

extern const Request Close = request<Args, Fields, closeChannel>("close", ForViewers);

}  // namespace dudave::daemon::requests
