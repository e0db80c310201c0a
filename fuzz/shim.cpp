// Coverage for libFuzzer's engine from g++'s -fsanitize-coverage=trace-pc.
//
// g++ calls __sanitizer_cov_trace_pc at every basic block; the engine only
// reads clang's inline 8-bit counters, and its own __sanitizer_cov_trace_pc
// is a stub that ends the process. The link redirects the instrumented calls
// here (-Wl,--wrap), and each call bumps the counter of the edge from the
// previous block, hashed as AFL does, in a table the engine was given at start.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

// The shim runs at every basic block: neither instrumented itself nor checked
// by the sanitizers.
#define SHIM __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

namespace {

constexpr size_t tableBits = 16;
alignas(64) uint8_t counters[size_t(1) << tableBits];
thread_local uintptr_t previous;

__attribute__((constructor)) SHIM void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

}  // namespace

extern "C" {

SHIM void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> (64 - tableBits);
  ++counters[(block ^ previous) & ((size_t(1) << tableBits) - 1)];
  previous = block >> 1;
}

// g++ also reports float comparisons, which the engine has no hook for.
SHIM void __sanitizer_cov_trace_cmpf(float, float) {}
SHIM void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
