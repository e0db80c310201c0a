#include "base/afterunlock.h"

#include <utility>
#include <vector>

namespace dudave {

namespace {

struct Pending {
  int depth = 0;
  std::vector<std::pair<const void*, std::function<void()>>> work;
};

thread_local Pending pending;

}  // namespace

AfterUnlock::AfterUnlock() { ++pending.depth; }

AfterUnlock::~AfterUnlock() {
  if (--pending.depth > 0) return;
  // Taken out first: the work runs outside any scope, so what it would put
  // off it does itself.
  auto work = std::move(pending.work);
  pending.work.clear();
  for (auto& [key, f] : work) f();
}

bool AfterUnlock::defer(const void* key, std::function<void()> f) {
  if (pending.depth == 0) return false;
  for (const auto& [k, _] : pending.work)
    if (k == key) return true;
  pending.work.emplace_back(key, std::move(f));
  return true;
}

}  // namespace dudave
