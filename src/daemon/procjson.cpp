/*
 * Turns the process watch's records into JSON values; the optional and list forms pass each record
 * to its own overload, so a record looks the same wherever it appears.
 */
#include "daemon/procjson.h"

namespace dudave::daemon {

using procwatch::Fg;
using procwatch::Port;

json::Value toJson(const Fg& fg) {
  json::Value v = json::Value::object();
  v["pid"] = fg.pid;
  v["name"] = fg.name;
  v["cwd"] = fg.cwd;
  if (!fg.args.empty()) v["args"] = fg.args;
  return v;
}

json::Value toJson(const std::optional<Fg>& fg) { return fg ? toJson(*fg) : json::Value(nullptr); }

json::Value toJson(const Port& p) {
  json::Value v = json::Value::object();
  v["port"] = p.number;
  v["process"] = p.process;
  return v;
}

json::Value toJson(const std::vector<Port>& ports) {
  // Without this an empty list would go out as [].
  if (ports.empty()) return json::Value(nullptr);
  json::Value v = json::Value::array();
  for (const auto& p : ports) v.push_back(toJson(p));
  return v;
}

}  // namespace dudave::daemon
