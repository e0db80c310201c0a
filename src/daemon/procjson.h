// The protocol's JSON of the process watch's records, as "sessions" replies
// and "proc" events carry them: fields in declared order, written with the
// protocol's writer. The watch itself knows nothing of the protocol.
#pragma once

#include <optional>
#include <vector>

#include "json/json.h"
#include "procwatch/ports.h"
#include "procwatch/procinfo.h"

namespace dudave::daemon {

// {"pid","name","cwd","args"}, "args" left out when there are none.
json::Value toJson(const procwatch::Fg& fg);
// The record, or null when there is no foreground process.
json::Value toJson(const std::optional<procwatch::Fg>& fg);
// {"port","process"}.
json::Value toJson(const procwatch::Port& p);
// The list, or null when it is empty.
json::Value toJson(const std::vector<procwatch::Port>& ports);

}  // namespace dudave::daemon
