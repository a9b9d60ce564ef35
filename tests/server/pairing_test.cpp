#include "server/pairing.h"

#include <gtest/gtest.h>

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

TEST(TryConsumePairingCode, TheLastWrongGuessAllowedReplacesTheCode) {
  // Each step: a wrong guess or the current digits, and whether the code is
  // the same one afterwards. The count is the code's own: a new code, by a
  // success, by the limit or by age, starts again from nothing.
  enum class Guess { wrong, right, wait_out };
  struct Step {
    Guess guess;
    int times;
    bool same_code_after;
  };
  const Step steps[] = {
      {Guess::wrong, static_cast<int>(kWrongCodesPerCode) - 1, true},
      {Guess::wrong, 1, false},
      {Guess::wrong, static_cast<int>(kWrongCodesPerCode) - 1, true},
      {Guess::right, 1, false},
      {Guess::wrong, static_cast<int>(kWrongCodesPerCode) - 1, true},
      {Guess::wait_out, 1, false},
      // The guess that found the code too old counted against its successor.
      {Guess::wrong, static_cast<int>(kWrongCodesPerCode) - 2, true},
      {Guess::wrong, 1, false},
  };
  ManualClock clock;
  auto code = generate_pairing_code(clock);
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(index++);
    const PairingCode before = code;
    for (int i = 0; i < s.times; ++i) {
      clock.advance(seconds(1));
      const std::string wrong = code.code == "100000" ? "100001" : "100000";
      switch (s.guess) {
        case Guess::wrong: EXPECT_FALSE(try_consume_pairing_code(code, wrong, clock)); break;
        case Guess::right: EXPECT_TRUE(try_consume_pairing_code(code, before.code, clock)); break;
        case Guess::wait_out:
          clock.advance(PAIRING_CODE_TTL);
          EXPECT_FALSE(try_consume_pairing_code(code, wrong, clock));
          break;
      }
    }
    EXPECT_EQ(code.created_at == before.created_at, s.same_code_after);
    if (s.same_code_after) {
      EXPECT_EQ(code.code, before.code);
    } else {
      EXPECT_EQ(code.created_at, clock.steady_now());
      // The old digits pair no more (unless the new draw repeated them).
      if (code.code != before.code) {
        PairingCode replaced = code;
        EXPECT_FALSE(try_consume_pairing_code(replaced, before.code, clock));
      }
    }
  }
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

  EXPECT_TRUE(verify_pairing_code(shared, shown, clock));
  EXPECT_EQ(current_pairing_code(shared, clock), shared.current.code);
  if (shared.current.code != shown) {
    EXPECT_FALSE(verify_pairing_code(shared, shown, clock));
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
