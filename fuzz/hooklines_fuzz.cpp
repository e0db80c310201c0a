// Cutting hook bytes into lines: the lines are exactly what a plain reading
// of the consumed bytes gives, and a reader that stops anywhere and goes on
// from what was consumed sees every line once, as a single read would.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "hooks/lines.h"

using namespace dudave;

namespace {

// The lines of `bytes` read the slow way: up to each line feed, carriage
// returns cut from the end, empty lines left out.
std::vector<std::string> plain(std::string_view bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : bytes) {
    if (c != '\n') {
      cur += c;
      continue;
    }
    while (!cur.empty() && cur.back() == '\r') cur.pop_back();
    if (!cur.empty()) out.push_back(cur);
    cur.clear();
  }
  return out;
}

std::vector<std::string> texts(const hooks::LineSplit& s) {
  std::vector<std::string> out;
  for (auto& l : s.lines) out.emplace_back(l.text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says where a first read stops.
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);

  auto whole = hooks::splitLines(all);
  const size_t lastLf = all.rfind('\n');
  FUZZ_CHECK(whole.consumed == (lastLf == std::string_view::npos ? 0 : lastLf + 1));
  FUZZ_CHECK(texts(whole) == plain(all.substr(0, whole.consumed)));
  size_t prev = 0;
  for (auto& l : whole.lines) {
    FUZZ_CHECK(!l.text.empty() && l.text.back() != '\r');
    FUZZ_CHECK(l.end > prev && l.end <= whole.consumed && all[l.end - 1] == '\n');
    // The text lies in the input just before its line feed's carriage returns.
    FUZZ_CHECK(l.text.data() >= all.data() && l.text.data() + l.text.size() <= all.data() + l.end - 1);
    prev = l.end;
  }

  // A reader that stopped at `cut` and goes on from what it consumed.
  auto first = hooks::splitLines(all.substr(0, cut));
  auto rest = hooks::splitLines(all.substr(first.consumed));
  auto resumed = texts(first);
  for (auto& t : texts(rest)) resumed.push_back(t);
  FUZZ_CHECK(resumed == texts(whole));
  FUZZ_CHECK(first.consumed + rest.consumed == whole.consumed);
  return 0;
}
