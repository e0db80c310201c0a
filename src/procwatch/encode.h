// The JSON of the watch's records, as "sessions" replies and "proc" events
// carry them: fields in declared order, written with the protocol's writer.
#pragma once

#include <optional>
#include <vector>

#include "json/json.h"
#include "procwatch/ports.h"
#include "procwatch/procinfo.h"

namespace dudave::procwatch {

// {"pid","name","cwd","args"}, "args" left out when there are none.
json::Value toJson(const Fg& fg);
// The record, or null when there is no foreground process.
json::Value toJson(const std::optional<Fg>& fg);
// {"port","process"}.
json::Value toJson(const Port& p);
// The list, or null when it is empty.
json::Value toJson(const std::vector<Port>& ports);

}  // namespace dudave::procwatch
