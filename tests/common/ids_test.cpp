/*
 * Checks the shape and uniqueness of random identifiers, the count of random bytes, the text form
 * of wall-clock instants, and a clock moved by hand. The uniqueness test goes from one thread to
 * eight and then to a forked child, because each of them could repeat bytes that another has used.
 * The time tests add an offset to a fixed instant or build one from seconds, so their results do
 * not depend on when they run.
 */
#include "common/ids.h"

#include "support/async_test.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace tavolin {
namespace {

using namespace std::chrono;

TEST(UuidV4, HyphenatedLowerCaseVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid_v4();
    // 32 hexadecimal digits and four hyphens make 36 characters. The size is asserted first
    // because the fixed positions below are indexed without a further check.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23)
        EXPECT_EQ(id[j], '-') << id;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[j]), std::string_view::npos) << id;
    }
    // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
    // whose two top bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Identifiers are cut from blocks of random bytes kept per thread: no two
// threads, and no forked child and its parent, may cut the same ones.
TEST(UuidV4, NeverRepeatsAcrossThreadsOrAFork) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;  // several blocks per thread
  // The outer vector gets its full size before a thread starts, and each thread appends to its own
  // element. Nothing is moved under a running thread, so no lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[static_cast<std::size_t>(t)].push_back(uuid_v4());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> seen;
  for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});

  (void)uuid_v4();  // this thread's block is started, and the child inherits it
  // fork copies the calling thread alone. A lock held by another thread at that moment would stay
  // held in the child for good.
  ASSERT_TRUE(testing::eventually(testing::single_threaded)) << "another thread would be forked mid-lock";
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child cuts its identifier from the state it inherited, and the parent cuts one after the
    // fork as well. If the inherited block were still used in both, the two texts would be equal.
    // _exit ends the child without running the parent's exit handlers or the remaining tests.
    const std::string id = uuid_v4();
    const bool written = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  const std::string parents = uuid_v4();
  char childs[36];
  // 36 bytes are far below the size up to which a pipe write is atomic, so one read gets the whole
  // identifier.
  ASSERT_EQ(::read(pipe_ends[0], childs, sizeof childs), static_cast<ssize_t>(sizeof childs));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_NE(std::string(childs, sizeof childs), parents);
}

TEST(SecureRandomBytes, GivesTheCountAsked) {
  EXPECT_TRUE(secure_random_bytes(0).empty());
  EXPECT_EQ(secure_random_bytes(33).size(), 33u);
}

TEST(Rfc3339Utc, ShortestExactFraction) {
  // 2026-12-15T05:27:23Z
  const auto base = system_clock::time_point(seconds(1'797'312'443));
  struct Case {
    // The offsets convert implicitly to the clock's duration, which compiles only where that
    // duration is fine enough to hold nanoseconds exactly.
    system_clock::duration offset;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing. 100 ms is written
  // .100 and not .1, while 1 microsecond needs six digits and gives .000001.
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

  // Each field at its widest and narrowest, and instants before the epoch.
  const std::pair<system_clock::time_point, const char*> dates[] = {
      {system_clock::time_point(seconds(1'709'251'199)), "2024-02-29T23:59:59+00:00"},
      {system_clock::time_point(seconds(1'798'761'599) + milliseconds(999)), "2026-12-31T23:59:59.999+00:00"},
      {system_clock::time_point(seconds(1'798'761'600)), "2027-01-01T00:00:00+00:00"},
      {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999+00:00"},
      {system_clock::time_point(seconds(-2'208'988'800) + nanoseconds(1)),
       "1900-01-01T00:00:00.000000001+00:00"},
  };
  for (const auto& [at, text] : dates) EXPECT_EQ(rfc3339_utc(at), text);
}

TEST(UnixSeconds, WholeSecondsTowardsThePast) {
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1'500))), 1);
  // Truncation towards zero would give -1 here; rounding down gives -2.
  EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-1'500))), -2);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock;
  const auto steady = clock.steady_now();
  const auto wall = clock.system_now();
  clock.advance(milliseconds(1'500));
  EXPECT_EQ(clock.steady_now() - steady, milliseconds(1'500));
  EXPECT_EQ(clock.system_now() - wall, milliseconds(1'500));
  // Setting the wall time leaves the steady time alone, so the difference checked last is still
  // the 1500 ms advanced before.
  clock.set_system(system_clock::time_point{});
  EXPECT_EQ(clock.system_now(), system_clock::time_point{});
  EXPECT_EQ(clock.steady_now() - steady, milliseconds(1'500));
}

}  // namespace
}  // namespace tavolin
