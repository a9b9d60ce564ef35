// The device-token check in front of every device route: one HMAC and the
// claims, a few microseconds, whatever the number of paired devices.
#include "common/clock.h"
#include "server/auth.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace tavolin;
using namespace tavolin::server;

const std::string kSecret(64, 'a');

void BM_VerifyDeviceToken(benchmark::State& state) {
  ManualClock clock;
  const std::string token =
      issue_device_token("6c1f3a52-1d0e-4f4b-9a57-0c3b7e2a9d10", "Tablet 1", kSecret, clock);
  for (auto _ : state) {
    auto claims = verify_device_token(token, kSecret, clock);
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyDeviceToken);

// A token this thread has not checked before: the HMAC and the claims each
// time (4,096 devices' tokens in turn, more than the thread remembers).
void BM_VerifyFreshDeviceToken(benchmark::State& state) {
  ManualClock clock;
  std::vector<std::string> tokens;
  for (int i = 0; i < 4096; ++i)
    tokens.push_back(issue_device_token("device-" + std::to_string(i), "Tablet 1", kSecret, clock));
  std::size_t next = 0;
  for (auto _ : state) {
    auto claims = verify_device_token(tokens[next], kSecret, clock);
    benchmark::DoNotOptimize(claims);
    next = (next + 1) % tokens.size();
  }
}
BENCHMARK(BM_VerifyFreshDeviceToken);

// The tokens of a venue's 100 devices in turn, as every connection thread
// sees them: each is answered from what the thread remembers.
void BM_VerifyHundredDeviceTokensInTurn(benchmark::State& state) {
  ManualClock clock;
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i)
    tokens.push_back(issue_device_token("6c1f3a52-1d0e-4f4b-9a57-0c3b7e2a9" + std::to_string(100 + i),
                                        "Tablet", kSecret, clock));
  std::size_t next = 0;
  for (auto _ : state) {
    auto claims = verify_device_token(tokens[next], kSecret, clock);
    benchmark::DoNotOptimize(claims);
    next = (next + 1) % tokens.size();
  }
}
BENCHMARK(BM_VerifyHundredDeviceTokensInTurn);

// The check of the gate: the header, the token and the scan of `range(0)`
// paired devices, the caller last.
void BM_TokenCheckWithPairedDevices(benchmark::State& state) {
  ManualClock clock;
  AppState app{.pool = nullptr,
               .db_write_lock = nullptr,
               .events = Broadcast<PosEvent>(16),
               .jwt_secret = kSecret,
               .port = 0,
               .pairing_code = nullptr,
               .paired_devices = std::make_shared<SharedPairedDevices>(),
               .pairing_limiter = nullptr,
               .pin_limiter = nullptr,
               .pin_failures = nullptr,
               .recent_discoveries = nullptr,
               .app_handle = nullptr,
               .clock = &clock};
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i)
    app.paired_devices->devices.push_back(
        {"device-" + std::to_string(i), "Tablet", "2026-12-15T12:00:00+00:00"});
  const std::string caller = app.paired_devices->devices.back().id;
  Request request;
  request.method = "GET";
  request.path = "/api/devices";
  request.headers = {{"Host", "127.0.0.1"},
                     {"Authorization", "Bearer " + issue_device_token(caller, "Tablet", kSecret, clock)}};
  for (auto _ : state) {
    const auto bearer = bearer_token(request);
    auto claims = verify_device_token(*bearer, app.jwt_secret, clock);
    benchmark::DoNotOptimize(claims && is_device_paired(app, claims->sub));
  }
}
BENCHMARK(BM_TokenCheckWithPairedDevices)->Arg(1)->Arg(100);

}  // namespace
