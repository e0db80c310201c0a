// "fs.list": a host directory's entries (see daemon/fsops.h).
#include "daemon/fsops.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

// FsArgs is shared with the other fs requests; this table fills only path and max.
constexpr json::Field<FsArgs> Fields[] = {
    {"path", [](const json::Doc& v, FsArgs& a) { return json::readString(v, a.path); }},
    {"max", [](const json::Doc& v, FsArgs& a) { return json::readSigned(v, a.max); }},
};

Handled listDir(const Context&, const FsArgs& a) { return fsList(a); }

}  // namespace

// Without OwnThread the listing runs on the calling thread, which waits for it.
extern const Request FsList = request<FsArgs, Fields, listDir>("fs.list");

}  // namespace dudave::daemon::requests
