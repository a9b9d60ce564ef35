// The count of failed PIN checks per device, per member and in total, on a
// clock the test moves.
#include "server/pin_failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

TEST(PinFailureLimiter, CountsEachCheckAgainstItsPartyAndTheTotalAndTimeForgives) {
  ManualClock clock;
  PinFailureLimiter limiter({2, 30min}, {3, 1h}, {6, 10min});
  enum class Op { admit, give_back };
  struct Step {
    std::chrono::seconds advance;
    std::string device;
    std::string member;
    Op op;
    bool admitted;  // for Op::admit
  };
  const std::vector<Step> steps = {
      {0s, "d1", "", Op::admit, true},
      {0s, "d1", "", Op::admit, true},
      {0s, "d1", "", Op::admit, false},   // d1's own limit
      {0s, "d1", "a", Op::admit, false},  // a check naming a member counts against its device too
      {0s, "d2", "a", Op::admit, true},   // another device's count is its own
      {0s, "d2", "a", Op::admit, true},
      {0s, "d3", "a", Op::admit, true},      // a's third, the total's fifth
      {0s, "d3", "a", Op::admit, false},     // a's limit, whichever device
      {0s, "d3", "", Op::admit, true},       // the total's sixth
      {0s, "d4", "", Op::admit, false},      // the total's limit holds everyone
      {10min, "d4", "", Op::admit, true},    // one failure of the total forgiven
      {0s, "d4", "", Op::give_back, false},  // a success gives its attempt back
      {0s, "d4", "", Op::admit, true},
      {0s, "d5", "", Op::admit, false},    // the total again
      {20min, "d1", "", Op::admit, true},  // half an hour forgives one of d1's, and two of the total's
      {0s, "d1", "", Op::admit, false},
      {0s, "", "", Op::admit, true},         // a check of neither: the total alone
      {20min, "d2", "a", Op::admit, false},  // a's count is not forgiven before an hour
      {0s, "d2", "", Op::admit, true},
  };
  int line = 0;
  for (const Step& step : steps) {
    ++line;
    clock.advance(step.advance);
    const PinCheckParties parties{step.device, step.member};
    if (step.op == Op::give_back) {
      limiter.give_back(parties);
      continue;
    }
    EXPECT_EQ(limiter.admit(parties, clock), step.admitted) << "step " << line;
  }
}

// The limits the till runs with: a sweep of one device, from whatever
// addresses, or at one member, takes years for a four-digit PIN, and the
// venue's other tablets and members go on signing in all along.
TEST(PinFailureLimiter, TheTillsLimitsHoldOneDevicesSweepToAFewADay) {
  struct Case {
    PinCheckParties sweep;
    PinCheckParties other;
    int first_day;
    int per_day;
  };
  const Case cases[] = {
      {{"thief", ""}, {"bar tablet", ""}, 10, 24},
      {{"thief", "ana"}, {"bar tablet", "bo"}, 10, 6},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    PinFailureLimiter limiter;
    int admitted = 0;
    for (int hour = 0; hour < 24 * 30; ++hour) {
      while (limiter.admit(c.sweep, clock)) ++admitted;
      ASSERT_TRUE(limiter.admit(c.other, clock)) << "the others still sign in, hour " << hour;
      limiter.give_back(c.other);
      clock.advance(1h);
    }
    EXPECT_LE(admitted, c.first_day + c.per_day * 30) << c.sweep.member;
    EXPECT_GE(admitted, c.first_day + c.per_day * 29) << c.sweep.member;
  }
}

// One device cannot spend more than its own count of the total or of the
// members' counts, whatever it names and however it mixes its checks: the
// members it never named and the venue's other tablets sign in all day,
// and a second device beside it cannot close sign-in either.
TEST(PinFailureLimiter, OneDeviceCannotCloseSignInForTheOthers) {
  const std::vector<std::string> named = {"ana", "bo", "cy", "di", "ed"};
  for (const int attackers : {1, 2}) {
    SCOPED_TRACE(attackers);
    ManualClock clock;
    PinFailureLimiter limiter;
    int admitted = 0;
    for (int minute = 0; minute < 24 * 60; ++minute) {
      for (int attacker = 0; attacker < attackers; ++attacker) {
        const std::string device = "thief " + std::to_string(attacker);
        for (const std::string& member : named) {
          for (int i = 0; i < 10; ++i) admitted += limiter.admit({device, member}, clock);
        }
        for (int i = 0; i < 10; ++i) admitted += limiter.admit({device, ""}, clock);
      }
      for (const char* member : {"fay", "gus"}) {
        ASSERT_TRUE(limiter.admit({"bar tablet", member}, clock)) << member << ", minute " << minute;
        limiter.give_back({"bar tablet", member});
      }
      ASSERT_TRUE(limiter.admit({"bar tablet", ""}, clock)) << "minute " << minute;
      limiter.give_back({"bar tablet", ""});
      clock.advance(1min);
    }
    EXPECT_LE(admitted, attackers * (10 + 24)) << "each device at its own pace";
  }
}

// A sweep spread over many devices is held by the total: it stops at 60,
// then at the total's pace; a busy evening's slips over the venue's tablets
// below the total never close sign-in.
TEST(PinFailureLimiter, ASweepOverManyDevicesIsHeldByTheTotal) {
  ManualClock clock;
  PinFailureLimiter limiter;
  int admitted = 0;
  for (int device = 0; device < 20; ++device) {
    const std::string id = "device " + std::to_string(device);
    while (limiter.admit({id, ""}, clock)) ++admitted;
  }
  EXPECT_EQ(admitted, 60);
  EXPECT_FALSE(limiter.admit({"bar tablet", "ana"}, clock)) << "the total holds every check";
  int next_day = 0;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    clock.advance(1min);
    for (int device = 0; device < 20; ++device) {
      while (limiter.admit({"device " + std::to_string(device), ""}, clock)) ++next_day;
    }
  }
  EXPECT_EQ(next_day, 72);

  PinFailureLimiter evening;
  for (int slip = 0; slip < 59; ++slip) {
    ASSERT_TRUE(evening.admit({"tablet " + std::to_string(slip % 12), ""}, clock)) << slip;
  }
  EXPECT_TRUE(evening.admit({"tablet 0", ""}, clock));
  evening.give_back({"tablet 0", ""});
  EXPECT_TRUE(evening.admit({"tablet 1", ""}, clock)) << "a success gives its attempt back";
}

}  // namespace
}  // namespace tavolin::server
