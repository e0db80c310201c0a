// "fs.write": a host file replaced whole (see daemon/fsops.h).
#include "daemon/fsops.h"
#include "daemon/requests.h"

namespace dudave::daemon::requests {

namespace {

// Unlike path and data, mode goes through the optional reader.
constexpr json::Field<FsArgs> Fields[] = {
    {"path", [](const json::Doc& v, FsArgs& a) { return json::readString(v, a.path); }},
    {"data", [](const json::Doc& v, FsArgs& a) { return json::readString(v, a.data); }},
    {"mode", [](const json::Doc& v, FsArgs& a) { return json::readOptionalInt(v, a.mode); }},
};

Handled writeFile(const Context&, const FsArgs& a) { return fsWrite(a); }

}  // namespace

// No flags: it changes files, so it must not be ReadOnly, and the write finishes on the calling
// thread before its reply is queued.
extern const Request FsWrite = request<FsArgs, Fields, writeFile>("fs.write");

}  // namespace dudave::daemon::requests
