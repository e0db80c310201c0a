// "fs.stat": whether a host path exists, and what it is (see daemon/fsops.h).
#include "daemon/fsops.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

constexpr json::Field<FsArgs> Fields[] = {
    {"path", [](const json::Doc& v, FsArgs& a) { return json::readString(v, a.path); }},
};

Handled statPath(const Context&, const FsArgs& a) { return fsStat(a); }

}  // namespace

extern const Request FsStat = request<FsArgs, Fields, statPath>("fs.stat");

}  // namespace dudave::daemon::requests
