// One idle poll of the hook tailer as the daemon makes it every 500 ms for a
// subscribed client: three existing hook files, nothing new in them. Its CPU
// time times two is the tailer's share of the daemon's idle cost.
//
//   cmake -S . -B build -G Ninja -DDUDAVE_BENCH=ON && cmake --build build --target hooks_bench
//   build/bench/hooks_bench
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "hooks/tailer.h"

using namespace dudave::hooks;

namespace {

void BM_IdlePoll(benchmark::State& state) {
  char tmpl[] = "/tmp/hooks-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const auto& s : Sources) std::ofstream(dir + "/" + std::string(s.file)) << "{\"event\":\"SessionStart\"}\n";
  auto t = Tailer::create(dir, Store::newStore(dir + "/dudave"), {}, {});
  for (auto _ : state) benchmark::DoNotOptimize(t->pollAll());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IdlePoll);

}  // namespace
