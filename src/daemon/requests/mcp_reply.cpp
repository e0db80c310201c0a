// "mcp.reply": the application's message to a tool bridge, most often the
// answer to a request the bridge relayed.
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  // The bridge's number, as "mcp.open" announced it.
  uint32_t bridge = 0;
  std::string data;
};

constexpr json::Field<Args> Fields[] = {
    {"conn", [](const json::Doc& v, Args& a) { return json::readUnsigned(v, a.bridge); }},
    {"data", [](const json::Doc& v, Args& a) { return json::readString(v, a.data); }},
};

Handled mcpReply(const Context& ctx, const Args& a) { return ctx.answerBridge(a.bridge, a.data); }

}  // namespace

extern const Request McpReply = request<Args, Fields, mcpReply>("mcp.reply");

}  // namespace dudave::daemon::requests
