// "fs.read": a host file's contents, or their start (see daemon/fsops.h).
#include "daemon/fsops.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

constexpr json::Field<FsArgs> Fields[] = {
    {"path", [](const json::Doc& v, FsArgs& a) { return json::readString(v, a.path); }},
    {"max_bytes", [](const json::Doc& v, FsArgs& a) { return json::readOptionalInt(v, a.maxBytes); }},
};

Handled readFile(const Context&, const FsArgs& a) { return fsRead(a); }

}  // namespace

extern const Request FsRead = request<FsArgs, Fields, readFile>("fs.read");

}  // namespace dudave::daemon::requests
