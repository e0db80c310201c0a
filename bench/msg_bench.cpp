// Cost of decoding a peer's message: one object of n unknown keys, up to a
// full-size frame. Decoding must stay linear in the payload, so the time per
// key is flat across sizes.
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/msg.h"

namespace {

std::string unknownKeys(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return s + "\"id\":1}";
}

void DecodeUnknownKeys(benchmark::State& st) {
  std::string text = unknownKeys(static_cast<size_t>(st.range(0)));
  for (auto _ : st) {
    auto m = dudave::daemon::decodeMsg(text);
    if (!m || m->id != 1) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["bytes"] = static_cast<double>(text.size());
}
// 10,000 / 40,000 / 160,000 keys, and about a full 4 MiB frame.
BENCHMARK(DecodeUnknownKeys)->Arg(10000)->Arg(40000)->Arg(160000)->Arg(280000)->Unit(benchmark::kMillisecond);

}  // namespace
