#include "common/ids.h"

#include <gtest/gtest.h>

#include <set>

#include "common/clock.h"

namespace tavolin {
namespace {

using namespace std::chrono;

TEST(UuidV4, HyphenatedLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(id[j], '-') << id;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[j]), std::string_view::npos) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SecureRandomBytes, GivesTheCountAsked) {
  EXPECT_TRUE(secure_random_bytes(0).empty());
  EXPECT_EQ(secure_random_bytes(33).size(), 33u);
}

TEST(Rfc3339Utc, ShortestExactFraction) {
  // 2026-12-15T05:27:23Z
  const auto base = system_clock::time_point(seconds(1'797'312'443));
  struct Case {
    system_clock::duration offset;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2026-12-15T05:27:23+00:00"},
      {milliseconds(123), "2026-12-15T05:27:23.123+00:00"},
      {milliseconds(100), "2026-12-15T05:27:23.100+00:00"},
      {microseconds(123'456), "2026-12-15T05:27:23.123456+00:00"},
      {microseconds(1), "2026-12-15T05:27:23.000001+00:00"},
      {nanoseconds(123'456'789), "2026-12-15T05:27:23.123456789+00:00"},
      {nanoseconds(5), "2026-12-15T05:27:23.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.offset), c.text);
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(UnixSeconds, WholeSecondsTowardsThePast) {
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'500))), 1);
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-1'500))), -2);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  const auto steady = clock.steady_now();
  const auto wall = clock.system_now();
  clock.advance(milliseconds(1'500));
  EXPECT_EQ(clock.steady_now() - steady, milliseconds(1'500));
  EXPECT_EQ(clock.system_now() - wall, milliseconds(1'500));
  clock.set_system(system_clock::time_point{});
  EXPECT_EQ(clock.system_now(), system_clock::time_point{});
  EXPECT_EQ(clock.steady_now() - steady, milliseconds(1'500));
}

}  // namespace
}  // namespace tavolin
