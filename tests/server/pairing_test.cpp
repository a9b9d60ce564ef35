#include "server/pairing.h"

#include "common/log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>

namespace tavolin::server {
namespace {

using namespace std::chrono;

TEST(GeneratePairingCode, SixDigitsNeverLeadingZero) {
  ManualClock clock;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto code = generate_pairing_code(clock);
    ASSERT_EQ(code.code.size(), 6u);
    for (char c : code.code) ASSERT_TRUE(c >= '0' && c <= '9') << code.code;
    EXPECT_NE(code.code[0], '0');
    EXPECT_EQ(code.created_at, clock.steady_now());
    seen.insert(code.code);
  }
  EXPECT_GT(seen.size(), 1900u);  // 2000 draws from 900,000 values rarely repeat
}

TEST(TryConsumePairingCode, LifetimeIsInclusiveOfTheTtl) {
  struct Case {
    nanoseconds age;
    bool valid;
  };
  const Case cases[] = {
      {seconds(0), true},
      {seconds(600), true},
      {seconds(600) + milliseconds(1), false},
      {seconds(601), false},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    auto code = generate_pairing_code(clock);
    const auto digits = code.code;
    clock.advance(c.age);
    EXPECT_EQ(try_consume_pairing_code(code, digits, clock), c.valid) << c.age.count();
    // Whether used up or expired, a fresh code made now replaced the old one.
    EXPECT_EQ(code.created_at, clock.steady_now());
  }
}

TEST(TryConsumePairingCode, ASuccessUsesTheCodeUp) {
  ManualClock clock;
  auto code = generate_pairing_code(clock);
  const auto digits = code.code;
  clock.advance(seconds(10));
  ASSERT_TRUE(try_consume_pairing_code(code, digits, clock));
  EXPECT_EQ(code.created_at, clock.steady_now());
  if (code.code != digits) {  // a new draw may repeat the digits, one time in 900,000
    EXPECT_FALSE(try_consume_pairing_code(code, digits, clock));
  }
}

TEST(TryConsumePairingCode, OnlyTheExactBytesMatch) {
  ManualClock clock;
  auto code = generate_pairing_code(clock);
  const auto digits = code.code;
  const auto created = code.created_at;
  clock.advance(seconds(30));
  const std::string wrong[] = {
      digits + " ",        " " + digits,
      "+" + digits,        "0" + digits,
      digits.substr(0, 5), "",
      digits + "0",        std::string(digits).replace(5, 1, digits[5] == '9' ? "0" : "9")};
  for (const auto& candidate : wrong) {
    EXPECT_FALSE(try_consume_pairing_code(code, candidate, clock)) << '"' << candidate << '"';
    EXPECT_EQ(code.code, digits);
    EXPECT_EQ(code.created_at, created);
  }
  EXPECT_TRUE(try_consume_pairing_code(code, digits, clock));
}

TEST(TryConsumePairingCode, WrongGuessesNeverReplaceTheCode) {
  ManualClock clock;
  auto code = generate_pairing_code(clock);
  const PairingCode before = code;
  const std::string wrong = code.code == "100000" ? "100001" : "100000";
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(try_consume_pairing_code(code, wrong, clock));
  EXPECT_EQ(code.code, before.code);
  EXPECT_EQ(code.created_at, before.created_at);
}

// Wrong codes from all addresses together are judged up to the bound in a
// window; past it nothing is judged, the right code included, until the
// window has passed. The wrong code that spends the bound replaces the code,
// and a flood, however many windows it spends, is logged once.
TEST(SharedPairingCode, WrongCodesAreJudgedUpToTheBoundAWindow) {
  ManualClock clock;
  SharedPairingCode shared;
  shared.current = generate_pairing_code(clock);
  const auto start = clock.steady_now();
  auto at = [&](milliseconds offset) { clock.set_steady(start + offset); };
  auto wrong_guess = [&] {
    return verify_pairing_code(shared, shared.current.code == "100000" ? "100001" : "100000", clock);
  };
  LogCapture log;
  auto warnings = [&] {
    return std::ranges::count_if(log.records(), [](const LogRecord& record) {
      return record.level == LogLevel::warn &&
             record.message.find("wrong pairing codes") != std::string::npos;
    });
  };

  const PairingCode first = shared.current;
  for (std::uint32_t i = 1; i < kWrongPairingCodesPerWindow; ++i) {
    at(milliseconds((i - 1) * 100));
    EXPECT_EQ(wrong_guess(), PairingVerdict::wrong) << i;
  }
  EXPECT_EQ(shared.current.created_at, first.created_at) << "a wrong code leaves the code alone";
  EXPECT_EQ(wrong_guess(), PairingVerdict::wrong) << "the bound's last";
  EXPECT_NE(shared.current.created_at, first.created_at) << "the code that spent the bound is gone";
  EXPECT_EQ(warnings(), 1);

  const PairingCode second = shared.current;
  at(milliseconds(60'900));  // 60 whole seconds since the window opened
  EXPECT_EQ(verify_pairing_code(shared, second.code, clock), PairingVerdict::refused);
  EXPECT_EQ(wrong_guess(), PairingVerdict::refused);
  EXPECT_EQ(shared.current.code, second.code) << "nothing was judged";
  at(milliseconds(61'000));
  EXPECT_EQ(verify_pairing_code(shared, second.code, clock), PairingVerdict::paired);

  // The flood goes on in the next window: judged up to the bound again,
  // without a second warning.
  for (std::uint32_t i = 0; i < kWrongPairingCodesPerWindow; ++i)
    EXPECT_EQ(wrong_guess(), PairingVerdict::wrong);
  EXPECT_EQ(wrong_guess(), PairingVerdict::refused);
  EXPECT_EQ(warnings(), 1);
  // A window without a flood between them: the next flood is a new one.
  at(milliseconds(61'000 + 2 * 61'000 + 1'000));
  for (std::uint32_t i = 0; i < kWrongPairingCodesPerWindow; ++i)
    EXPECT_EQ(wrong_guess(), PairingVerdict::wrong);
  EXPECT_EQ(warnings(), 2);
}

TEST(SharedPairingCode, ShowingRenewsOnlyExpiredCodes) {
  ManualClock clock;
  SharedPairingCode shared;
  shared.current = generate_pairing_code(clock);
  const auto first = shared.current.code;

  clock.advance(seconds(600));
  EXPECT_EQ(current_pairing_code(shared, clock), first);  // showing never uses it up
  EXPECT_EQ(current_pairing_code(shared, clock), first);

  clock.advance(milliseconds(1));
  const auto shown = current_pairing_code(shared, clock);
  EXPECT_EQ(shared.current.created_at, clock.steady_now());
  EXPECT_EQ(shown, shared.current.code);

  EXPECT_EQ(verify_pairing_code(shared, shown, clock), PairingVerdict::paired);
  EXPECT_EQ(current_pairing_code(shared, clock), shared.current.code);
  if (shared.current.code != shown) {
    EXPECT_EQ(verify_pairing_code(shared, shown, clock), PairingVerdict::wrong);
  }
}

constexpr std::string_view kRefusal = "Too many pairing attempts. Try again in a minute.";

bool admitted(RateLimiter& limiter, std::string_view key, const Clock& clock) {
  const auto refusal = check_rate_limit(limiter, key, kRefusal, clock);
  if (refusal) {
    EXPECT_EQ(refusal->status, 429u);
    EXPECT_EQ(refusal->header("content-type"), "application/json");
    EXPECT_EQ(refusal->body, R"({"error":"Too many pairing attempts. Try again in a minute.",)"
                             R"("message":"Too many pairing attempts. Try again in a minute."})");
  }
  return !refusal;
}

TEST(CheckRateLimit, FiveAdmittedThenRefusedUntilTheWindowEnds) {
  // Each step moves the clock to an offset from the first attempt and tries once.
  struct Step {
    milliseconds at;
    bool admitted;
    std::uint32_t attempts_after;
  };
  const Step steps[] = {
      {milliseconds(0), true, 1},
      {milliseconds(1'000), true, 2},
      {milliseconds(2'000), true, 3},
      {milliseconds(3'000), true, 4},
      {milliseconds(4'000), true, 5},
      {milliseconds(5'000), false, 5},
      {milliseconds(30'000), false, 5},
      {milliseconds(60'900), false, 5},  // 60 whole seconds: still the same
                                         // window
      {milliseconds(61'000), true, 1},   // refused attempts did not prolong it
      {milliseconds(61'500), true, 2},
  };
  ManualClock clock;
  RateLimiter limiter;
  const auto start = clock.steady_now();
  for (const auto& s : steps) {
    clock.set_steady(start + s.at);
    EXPECT_EQ(admitted(limiter, "10.0.0.5", clock), s.admitted) << s.at.count();
    EXPECT_EQ(limiter.entries.at("10.0.0.5").attempts, s.attempts_after) << s.at.count();
  }
  EXPECT_EQ(limiter.entries.at("10.0.0.5").window_start, start + milliseconds(61'000));
}

TEST(CheckRateLimit, KeysAndLimitersAreIndependent) {
  ManualClock clock;
  RateLimiter pairing, pin;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admitted(pairing, "10.0.0.5", clock));
  EXPECT_FALSE(admitted(pairing, "10.0.0.5", clock));
  EXPECT_TRUE(admitted(pairing, "10.0.0.6", clock));
  EXPECT_TRUE(admitted(pin, "10.0.0.5", clock));
}

TEST(CheckRateLimit, EveryCheckPurgesPassedWindows) {
  ManualClock clock;
  RateLimiter limiter;
  EXPECT_TRUE(admitted(limiter, "a", clock));
  clock.advance(seconds(30));
  EXPECT_TRUE(admitted(limiter, "b", clock));
  clock.advance(seconds(31));
  EXPECT_TRUE(admitted(limiter, "c", clock));
  EXPECT_EQ(limiter.entries.count("a"), 0u);
  EXPECT_EQ(limiter.entries.size(), 2u);
}

TEST(ClearRateLimit, GivesFiveFreshAttempts) {
  ManualClock clock;
  RateLimiter limiter;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admitted(limiter, "10.0.0.5", clock));
  EXPECT_TRUE(admitted(limiter, "10.0.0.6", clock));
  EXPECT_FALSE(admitted(limiter, "10.0.0.5", clock));

  clear_rate_limit(limiter, "10.0.0.9");  // no entry: nothing changes
  EXPECT_EQ(limiter.entries.size(), 2u);
  EXPECT_EQ(limiter.entries.at("10.0.0.5").attempts, 5u);

  clear_rate_limit(limiter, "10.0.0.5");
  EXPECT_EQ(limiter.entries.size(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(admitted(limiter, "10.0.0.5", clock));
  EXPECT_FALSE(admitted(limiter, "10.0.0.5", clock));
}

TEST(CheckRateLimit, AnyNumberOfAddressesIsAdmitted) {
  // Only an address's own attempts refuse it: a crowd of addresses that
  // guess wrong does not close pairing for the next one.
  ManualClock clock;
  RateLimiter limiter;
  for (int i = 0; i < 100; ++i)
    for (std::uint32_t n = 0; n < RATE_LIMIT_MAX_ATTEMPTS; ++n)
      EXPECT_TRUE(admitted(limiter, "10.1." + std::to_string(i), clock)) << i;
  EXPECT_TRUE(admitted(limiter, "10.2.0.1", clock));
  EXPECT_FALSE(admitted(limiter, "10.1.7", clock));
}

TEST(CheckRateLimit, PassedWindowsArePurgedAFewPerCheckAndCountAsAbsent) {
  // A check never walks all the addresses: after a crowd's windows pass, one
  // check removes only a couple of them, yet each of the others is treated
  // as new when it comes back; later checks finish the purge.
  ManualClock clock;
  RateLimiter limiter;
  constexpr int kCrowd = 10'000;
  for (int i = 0; i < kCrowd; ++i)
    for (std::uint32_t n = 0; n < RATE_LIMIT_MAX_ATTEMPTS; ++n)
      admitted(limiter, "k" + std::to_string(i), clock);
  clock.advance(seconds(61));
  EXPECT_TRUE(admitted(limiter, "k7", clock));
  EXPECT_GE(limiter.entries.size(), static_cast<std::size_t>(kCrowd - 3));
  EXPECT_EQ(limiter.entries.at("k7").attempts, 1u);
  EXPECT_EQ(limiter.entries.at("k7").window_start, clock.steady_now());
  for (int i = 0; i < kCrowd; ++i) admitted(limiter, "newcomer", clock);
  EXPECT_EQ(limiter.entries.size(), 2u);  // k7's fresh window and the newcomer's
  EXPECT_LE(limiter.openings.size(), 2u);
}

}  // namespace
}  // namespace tavolin::server
