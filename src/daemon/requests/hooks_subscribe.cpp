// "hooks.subscribe": the agents' hook lines as "hook" events from the given
// offsets and generations on; one subscription in the whole daemon. Answers
// itself, before the new feed's first event.
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

struct Args {
  std::map<std::string, int64_t> offsets;
  std::map<std::string, uint64_t> gens;
};

constexpr json::Field<Args> Fields[] = {
    {"offsets", [](const json::Doc& v, Args& a) { return json::readIntMap(v, a.offsets); }},
    {"gens", [](const json::Doc& v, Args& a) { return json::readUintMap(v, a.gens); }},
};

Handled subscribe(const Context& ctx, const Args& a) { return ctx.subscribeHooks(a.offsets, a.gens); }

}  // namespace

extern const Request HooksSubscribe = request<Args, Fields, subscribe>("hooks.subscribe");

}  // namespace dudave::daemon::requests
