// The attempt limiter under a crowd of addresses: a check should cost the
// same with ten addresses in the map as with a hundred thousand, also in the
// minute after the crowd's windows have passed.
#include "common/clock.h"
#include "server/pairing.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tavolin;
using namespace tavolin::server;

void BM_CheckWithCrowd(benchmark::State& state) {
  const auto crowd = static_cast<int>(state.range(0));
  const bool passed = state.range(1) != 0;
  ManualClock clock;
  RateLimiter per_address;
  for (int i = 0; i < crowd; ++i) (void)check_rate_limit(per_address, "10." + std::to_string(i), "no", clock);
  if (passed) clock.advance(std::chrono::seconds(61));
  int n = 0;
  for (auto _ : state) {
    auto refusal = check_rate_limit(per_address, "192.168.1." + std::to_string(n++ % 250), "no", clock);
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(BM_CheckWithCrowd)->Args({10, 0})->Args({100'000, 0})->Args({100'000, 1});

}  // namespace
