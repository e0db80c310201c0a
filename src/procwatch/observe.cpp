/*
 * Gathers directory, foreground process and ports for each session, with one name cache shared by
 * the port scan and the foreground lookup.
 */
#include "procwatch/observe.h"

#include <unordered_map>

namespace dudave::procwatch {

std::vector<Observed> observe(std::span<const Watched> sessions) {
  std::unordered_map<int, Named> names;
  // References into an unordered_map survive later insertions, so a returned name stays valid for
  // the pass.
  auto named = [&](int pid) -> const Named& {
    auto it = names.find(pid);
    if (it == names.end()) it = names.emplace(pid, name(pid)).first;
    return it->second;
  };

  std::vector<int> pids;
  pids.reserve(sessions.size());
  for (const auto& s : sessions) pids.push_back(s.pid);
  // This lambda returns a copy, so its receiver can move the name out without emptying the cache.
  auto ports = listenPorts(pids, [&](int pid) { return named(pid); });

  std::vector<Observed> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    Observed o;
    o.cwd = cwd(s.pid);
    o.fg = foreground(s.pid, s.fg, named);
    if (auto it = ports.find(s.pid); it != ports.end()) o.ports = std::move(it->second);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace dudave::procwatch
