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
    return verify_pairing_code(shared, shared.current.code == "100000" ? "100001" : "100000", "10.0.0.1",
                               clock);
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
  EXPECT_EQ(verify_pairing_code(shared, second.code, "10.0.0.1", clock), PairingVerdict::refused);
  EXPECT_EQ(wrong_guess(), PairingVerdict::refused);
  EXPECT_EQ(shared.current.code, second.code) << "nothing was judged";
  at(milliseconds(61'000));
  EXPECT_EQ(verify_pairing_code(shared, second.code, "10.0.0.1", clock), PairingVerdict::paired);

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

  EXPECT_EQ(verify_pairing_code(shared, shown, "10.0.0.1", clock), PairingVerdict::paired);
  EXPECT_EQ(current_pairing_code(shared, clock), shared.current.code);
  if (shared.current.code != shown) {
    EXPECT_EQ(verify_pairing_code(shared, shown, "10.0.0.1", clock), PairingVerdict::wrong);
  }
}

// A code that is never the shared one: codes never begin with 0.
constexpr std::string_view kNeverTheCode = "012345";

std::string address(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// With the bound spent, an address that sent no wrong code within the hour
// is still judged, so the code shown pairs from it; an address that has
// failed shares the spent bound, and is judged alike again an hour after its
// last wrong code.
TEST(SharedPairingCode, AnAddressWithoutAWrongCodeWithinTheHourIsJudgedWhileTheBoundIsSpent) {
  ManualClock clock;
  SharedPairingCode shared;
  shared.current = generate_pairing_code(clock);
  for (std::uint32_t i = 0; i < kWrongPairingCodesPerWindow; ++i)
    ASSERT_EQ(verify_pairing_code(shared, kNeverTheCode, address(int(i / 5)), clock), PairingVerdict::wrong);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(0), clock), PairingVerdict::refused);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(100), clock), PairingVerdict::paired);
  // A newcomer's wrong code is judged, and marks it.
  EXPECT_EQ(verify_pairing_code(shared, kNeverTheCode, address(101), clock), PairingVerdict::wrong);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(101), clock), PairingVerdict::refused);
  // Anything but IPv4 text is taken for an address that failed.
  for (std::string_view other : {"", "::1", "10.0.0.256", "host", "10.0.0.1 "})
    EXPECT_EQ(verify_pairing_code(shared, shared.current.code, other, clock), PairingVerdict::refused)
        << other;

  // Still spent a window on, by the addresses that failed.
  clock.advance(seconds(61));
  for (std::uint32_t i = 0; i < kWrongPairingCodesPerWindow; ++i)
    ASSERT_EQ(verify_pairing_code(shared, kNeverTheCode, address(int(i / 5)), clock), PairingVerdict::wrong);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(101), clock), PairingVerdict::refused);
  // An hour after its last wrong code an address is judged again.
  clock.advance(hours(1) - seconds(61));
  for (std::uint32_t i = 0; i < kWrongPairingCodesPerWindow; ++i)
    ASSERT_EQ(verify_pairing_code(shared, kNeverTheCode, address(int(i / 5)), clock), PairingVerdict::wrong);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(101), clock), PairingVerdict::refused)
      << "exactly an hour still counts";
  clock.advance(milliseconds(1));
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, address(101), clock), PairingVerdict::paired);
}

// 100 addresses of five wrong codes each: judged once each plus the bound,
// never more, however the addresses interleave.
TEST(SharedPairingCode, ManyAddressesAreJudgedOnceEachPlusTheBound) {
  for (const bool interleaved : {false, true}) {
    ManualClock clock;
    SharedPairingCode shared;
    shared.current = generate_pairing_code(clock);
    std::uint32_t judged = 0;
    for (int i = 0; i < 500; ++i) {
      const int client = interleaved ? i % 100 : i / 5;
      if (verify_pairing_code(shared, kNeverTheCode, address(client), clock) == PairingVerdict::wrong)
        ++judged;
      clock.advance(milliseconds(50));
    }
    EXPECT_LE(judged, 100 + kWrongPairingCodesPerWindow) << interleaved;
    // In order: the first four addresses spend the bound, the rest are judged once.
    if (!interleaved) {
      EXPECT_EQ(judged, 96 + kWrongPairingCodesPerWindow);
    }
  }
}

// Four strangers keep the bound spent, each sending its five wrong codes
// whenever its own window opens, for ten minutes; a tablet typing the code
// shown, from a new address every 6 s, pairs every time.
TEST(SharedPairingCode, StrangersKeepingTheBoundSpentLeaveNewTabletsPairing) {
  ManualClock clock;
  SharedPairingCode shared;
  shared.current = generate_pairing_code(clock);
  const auto start = clock.steady_now();
  int paired = 0;
  int tablets = 0;
  int strangers_judged = 0;
  for (int second = 0; second < 600; ++second) {
    clock.set_steady(start + seconds(second));
    if (second % 61 == 0) {
      for (int stranger = 0; stranger < 4; ++stranger) {
        for (int i = 0; i < 5; ++i) {
          const auto verdict = verify_pairing_code(shared, kNeverTheCode,
                                                   "192.168.7." + std::to_string(200 + stranger), clock);
          if (verdict == PairingVerdict::wrong) ++strangers_judged;
        }
      }
    }
    if (second % 6 == 3) {
      ++tablets;
      const std::string shown = current_pairing_code(shared, clock);
      if (verify_pairing_code(shared, shown, "192.168.7." + std::to_string(tablets), clock) ==
          PairingVerdict::paired)
        ++paired;
    }
  }
  EXPECT_EQ(tablets, 100);
  EXPECT_EQ(paired, tablets);
  // Ten windows of twenty: the bound held.
  EXPECT_EQ(strangers_judged, 10 * int(kWrongPairingCodesPerWindow));
}

// The memory of failed addresses holds at most kFailedAddressesKept. While
// it is full, an address it does not hold is taken for one that failed, so
// a flood of addresses neither grows it nor buys more guesses; it empties as
// its entries age past the hour.
TEST(SharedPairingCode, TheMemoryOfFailedAddressesIsBounded) {
  ManualClock clock;
  SharedPairingCode shared;
  shared.current = generate_pairing_code(clock);
  const std::size_t flood = kFailedAddressesKept + 1000;
  std::size_t judged = 0;
  for (std::size_t i = 0; i < flood; ++i) {
    const std::string from = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xff) + "." +
                             std::to_string(i & 0xff);
    if (verify_pairing_code(shared, kNeverTheCode, from, clock) == PairingVerdict::wrong) ++judged;
  }
  EXPECT_EQ(judged, kFailedAddressesKept);
  EXPECT_EQ(shared.wrong.failed.last_failed.size(), kFailedAddressesKept);
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, "172.16.0.1", clock), PairingVerdict::refused);
  clock.advance(hours(1) + milliseconds(1));
  EXPECT_EQ(verify_pairing_code(shared, shared.current.code, "172.16.0.1", clock), PairingVerdict::paired);
  EXPECT_TRUE(shared.wrong.failed.last_failed.empty());
  EXPECT_TRUE(shared.wrong.failed.failures.empty());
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
