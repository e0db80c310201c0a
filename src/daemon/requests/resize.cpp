// "resize": a pane's terminal takes a new size. A channel that is gone is no
// error: the pane may have been closed while the request was on its way.
#include "daemon/client.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  uint32_t channel = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

constexpr json::Field<Args> Fields[] = {
    {"channel", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.channel); }},
    {"cols", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.cols); }},
    {"rows", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.rows); }},
};

Handled resize(const Context& ctx, const Args& a) {
  std::shared_ptr<Attachment> pane;
  {
    std::lock_guard lk(ctx.mu());
    auto& chans = ctx.client()->chans;
    if (auto it = chans.find(a.channel); it != chans.end()) pane = it->second;
  }
  if (pane) ctx.resizePane(pane, a.cols, a.rows);
  return Reply::ok();
}

}  // namespace

extern const Request Resize = request<Args, Fields, resize>("resize", ForViewers);

}  // namespace dudave::daemon::requests
