// The count of failed PIN checks per member and in total, on a clock the test
// moves.
#include "server/pin_failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

TEST(PinFailureLimiter, CountsPerMemberAndInTotalAndTimeForgives) {
  ManualClock clock;
  PinFailureLimiter limiter({3, 1h}, {5, 10min});
  enum class Op { admit, give_back };
  struct Step {
    std::chrono::seconds advance;
    std::string member;
    Op op;
    bool admitted;  // for Op::admit
  };
  const std::vector<Step> steps = {
      {0s, "a", Op::admit, true},    {0s, "a", Op::admit, true},     {0s, "a", Op::admit, true},
      {0s, "a", Op::admit, false},                                    // a's own limit
      {0s, "b", Op::admit, true},                                     // another member's count is its own
      {0s, "b", Op::admit, true},    {0s, "b", Op::admit, false},     // the total's limit holds everyone
      {0s, "", Op::admit, false},    {10min, "", Op::admit, true},    // one failure of the total forgiven
      {0s, "b", Op::admit, false},   {0s, "", Op::give_back, false},  // a success gives its attempt back
      {0s, "b", Op::admit, true},    {0s, "b", Op::admit, false},     // b at its own limit now
      {60min, "a", Op::admit, true},                                  // an hour forgives one of a's
      {0s, "a", Op::admit, false},   {0s, "b", Op::admit, true},     {3h, "a", Op::admit, true},
      {0s, "a", Op::admit, true},    {0s, "a", Op::admit, true},     {0s, "a", Op::admit, false},
  };
  int line = 0;
  for (const Step& step : steps) {
    ++line;
    clock.advance(step.advance);
    if (step.op == Op::give_back) {
      limiter.give_back(step.member);
      continue;
    }
    EXPECT_EQ(limiter.admit(step.member, clock), step.admitted) << "step " << line;
  }
}

// The limits the till runs with: no address rotation lets a four-digit PIN
// be swept before years have passed.
TEST(PinFailureLimiter, TheTillsLimitsHoldASweepToAFewADay) {
  ManualClock clock;
  PinFailureLimiter limiter;
  int admitted = 0;
  for (int hour = 0; hour < 24 * 30; ++hour) {
    while (limiter.admit("ana", clock)) ++admitted;
    ASSERT_TRUE(limiter.admit("bo", clock)) << "another member still signs in";
    limiter.give_back("bo");
    clock.advance(1h);
  }
  EXPECT_LE(admitted, 10 + 6 * 30);
  EXPECT_GE(admitted, 10 + 6 * 29);
}

// Checks that name nobody are held by the total alone: a sweep of them stops
// at the total and then at its pace, and a busy evening's slips below the
// total never close sign-in.
TEST(PinFailureLimiter, ChecksNamingNobodyAreHeldByTheTotalOnly) {
  ManualClock clock;
  PinFailureLimiter limiter;
  int admitted = 0;
  while (limiter.admit("", clock)) ++admitted;
  EXPECT_EQ(admitted, 60);
  EXPECT_FALSE(limiter.admit("ana", clock)) << "the total holds named checks too";
  int next_day = 0;
  for (int minute = 0; minute < 24 * 60; ++minute) {
    clock.advance(1min);
    while (limiter.admit("", clock)) ++next_day;
  }
  EXPECT_EQ(next_day, 72);

  PinFailureLimiter evening;
  for (int slip = 0; slip < 59; ++slip) ASSERT_TRUE(evening.admit("", clock)) << slip;
  EXPECT_TRUE(evening.admit("", clock));
  evening.give_back("");
  EXPECT_TRUE(evening.admit("", clock)) << "a success gives its attempt back";
}

}  // namespace
}  // namespace tavolin::server
