/*
 * Chooses which sessions a pass looks at: due and hot only read the state, while plan makes the
 * choice and records it, so plan is to be called once per pass.
 */
#include "daemon/procpace.h"

#include <algorithm>

namespace dudave::daemon {

bool ProcPace::wanted(const Mark& m) const {
  auto it = seen_.find(m.key);
  return it == seen_.end() || it->second.pid != m.pid || it->second.activity != m.activity || it->second.again > 0;
}

bool ProcPace::due(std::span<const Mark> marks, Clock::time_point now) const {
  return now >= slowDue_ || std::ranges::any_of(marks, [&](const Mark& m) { return wanted(m); });
}

bool ProcPace::hot() const {
  return std::ranges::any_of(seen_, [](const auto& e) { return e.second.again > 0; });
}

std::vector<bool> ProcPace::plan(std::span<const Mark> marks, Clock::time_point now) {
  bool all = now >= slowDue_;
  if (all) slowDue_ = now + slowBeat_;
  std::vector<bool> look;
  look.reserve(marks.size());
  std::map<std::string, Seen> seen;
  for (const auto& m : marks) {
    auto it = seen_.find(m.key);
    bool moved = it == seen_.end() || it->second.pid != m.pid || it->second.activity != m.activity;
    look.push_back(all || moved || it->second.again > 0);
    // A move sets the count to LookAfter; otherwise it drops by one and stops at 0. From 2, the
    // next two plans still look and the third does not, unless the slow beat falls due.
    seen[m.key] = Seen{m.pid, m.activity, moved ? LookAfter : it->second.again - (it->second.again > 0)};
  }
  // Sessions gone from the list are forgotten: one that comes back under
  // the same key is met afresh.
  seen_ = std::move(seen);
  return look;
}

}  // namespace dudave::daemon
