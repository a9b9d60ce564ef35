/*
 * These tests cover the writer lock held on behalf of the interface across separate calls, and the
 * watchdog that ends holds and transaction sessions left open too long. The slot keeps the hold
 * and the time it was last taken; a watchdog pass compares that time with the clock and releases
 * what is over its limit. Time comes from a manual clock, so limits of 60 and 120 seconds are
 * tested to the nanosecond without waiting. Log records are checked as well, because a forced
 * release is reported there and nowhere in an answer.
 */
#include "shell/write_lock.h"

#include "common/log.h"
#include "shell/db_fixture.h"
#include "support/async_test.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tavolin::shell {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

class FrontendWriteGuardTest : public ::testing::Test {
 protected:
  // The answer is null on success. The short default limit keeps a test that expects a time-out
  // fast.
  std::expected<Json, std::string> acquire(std::chrono::milliseconds timeout = 50ms) {
    return run_coro(db_write_lock_acquire(slot_, lock_, clock_, timeout));
  }

  AsyncMutex lock_;
  FrontendWriteGuardSlot slot_;
  ManualClock clock_;
};

TEST_F(FrontendWriteGuardTest, RepeatedAcquireRefreshesAndOneReleaseFrees) {
  EXPECT_EQ(acquire().value(), Json(nullptr));
  clock_.advance(50s);
  EXPECT_EQ(acquire().value(), Json(nullptr));  // would time out if it waited for the lock
  ASSERT_TRUE(slot_.held);
  // The second acquire moves the hold's time from 0 s to 50 s after the start, so its age is
  // counted from the latest call.
  EXPECT_EQ(slot_.held->acquired_at, clock_.steady_now());
  EXPECT_TRUE(lock_.is_locked());

  // Two acquires need one release, as the slot keeps a single hold and no count. A release with
  // nothing held answers null as well.
  EXPECT_EQ(release_frontend_write_guard(slot_).value(), Json(nullptr));
  EXPECT_FALSE(lock_.is_locked());
  EXPECT_EQ(release_frontend_write_guard(slot_).value(), Json(nullptr));
}

TEST_F(FrontendWriteGuardTest, AcquireTimesOutWhileAnotherWriterHolds) {
  auto other = lock_.try_lock();
  ASSERT_TRUE(other);
  auto acquired = acquire();
  ASSERT_FALSE(acquired);
  EXPECT_EQ(acquired.error(), "Timed out acquiring database write lock");
  EXPECT_FALSE(slot_.held);
  // A waiter that timed out must leave the queue; one left behind could be handed the lock later
  // with nobody there to release it.
  EXPECT_EQ(lock_.waiter_count(), 0u);

  other->release();
  EXPECT_TRUE(acquire());
}

TEST_F(FrontendWriteGuardTest, StaleHoldIsReleasedAfter120Seconds) {
  // Age is measured from the first acquire. With a refresh at 100 s, an age of 200 s is a hold of
  // 100 s and stays, while 221 s is a hold of 121 s and goes. Exactly 120 s is still kept; one
  // nanosecond more is not.
  struct Case {
    std::chrono::nanoseconds age;
    std::chrono::nanoseconds refreshed_at;  // a re-acquisition this long after the first; 0: none
    bool released;
    const char* held;
  };
  const Case cases[] = {
      {120s, 0s, false, nullptr},
      {120s + 1ns, 0s, true, "120.000000001s"},
      {121503217us, 0s, true, "121.503217s"},
      {200s, 100s, false, nullptr},
      {221s, 100s, true, "121s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    // A fresh capture for each case keeps the count of records from adding up across the loop.
    LogCapture log;
    ASSERT_TRUE(acquire());
    // The clock is not reset between cases, so each one sets its times relative to its own start.
    const auto start = clock_.steady_now();
    if (c.refreshed_at != 0s) {
      clock_.set_steady(start + c.refreshed_at);
      ASSERT_TRUE(acquire());
    }
    clock_.set_steady(start + c.age);
    release_stale_frontend_write_guard(slot_, clock_);

    EXPECT_EQ(slot_.held.has_value(), !c.released);
    EXPECT_EQ(lock_.is_locked(), !c.released);
    if (c.released) {
      ASSERT_EQ(log.records().size(), 1u);
      const LogRecord record = log.records()[0];
      EXPECT_EQ(record.level, LogLevel::error);
      EXPECT_EQ(record.target, "tavolin_epos_lib::server::state");
      EXPECT_EQ(record.message,
                std::string("Releasing stale frontend database write lock (held ") + c.held + ")");
    } else {
      EXPECT_TRUE(log.records().empty());
    }
    // Ends the hold where the case kept it. Otherwise the next case's acquire would only refresh
    // the old one.
    EXPECT_TRUE(release_frontend_write_guard(slot_));
  }
}

TEST_F(FrontendWriteGuardTest, WatchdogsFirstPassRunsAtOnce) {
  ASSERT_TRUE(acquire());
  clock_.advance(121s);
  TxSessionSlot sessions;
  boost::asio::io_context io;
  // With an hour between passes, only a pass made before the first wait can release the hold
  // within the 500 ms that the context runs. The slot, sessions and clock are declared before the
  // context or in the fixture, so they outlive the suspended coroutine.
  boost::asio::co_spawn(io, db_watchdog(slot_, sessions, clock_, 1h), boost::asio::detached);
  io.run_for(500ms);
  EXPECT_FALSE(slot_.held);
  EXPECT_FALSE(lock_.is_locked());
}

TEST_F(FrontendWriteGuardTest, PageTransactionsEndWithAStaleHoldOrAgeWithoutOne) {
  // What each pass asks of the page's connections: nothing while a fresh
  // hold covers them, all of them with the stale hold, and those older than
  // the hold's age when nobody holds.
  struct Case {
    bool hold;
    std::chrono::seconds hold_age;
    // Two layers are needed because "not asked" and "asked with no age bound" are different
    // results. An empty outer value means the callback must not run; an empty inner one means
    // every page transaction is to end.
    std::optional<std::optional<std::chrono::seconds>> asked;  // none: not asked; inner: the age bound
  };
  const Case cases[] = {
      {true, 120s, std::nullopt},
      {true, 121s, std::optional<std::chrono::seconds>()},
      {false, 0s, std::optional<std::chrono::seconds>(120s)},
  };
  TxSessionSlot sessions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold_age.count());
    if (c.hold) {
      ASSERT_TRUE(acquire());
    }
    clock_.advance(c.hold_age);
    std::optional<std::optional<std::chrono::steady_clock::time_point>> asked;
    WatchdogScope scope{slot_, sessions, clock_};
    // Assigning the argument fills the outer optional even when the argument itself is empty, and
    // that records that the call took place.
    scope.end_page_transactions = [&](std::optional<std::chrono::steady_clock::time_point> begun_before) {
      asked = begun_before;
    };
    run_coro(db_watchdog_pass(scope));
    ASSERT_EQ(asked.has_value(), c.asked.has_value());
    if (asked) {
      ASSERT_EQ(asked->has_value(), c.asked->has_value());
      if (*asked) {
        // The bound is a point in time: a transaction begun earlier than 120 s before now is older
        // than the limit.
        EXPECT_EQ(**asked, clock_.steady_now() - **c.asked);
      }
    }
    // Clears the hold of the first case before the next acquire; where none is held the release
    // still answers null.
    EXPECT_TRUE(release_frontend_write_guard(slot_));
  }
}

TEST(FormatDurationDebug, WritesTheShortestFractionAndTheUnit) {
  // The unit is the largest one that gives at least 1, and trailing zeros of the fraction are
  // dropped: 1500 µs is written as 1.5ms, and 60 s without a fraction as 60s.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {121503217us, "121.503217s"},
      {60s, "60s"},
      {60s + 1ns, "60.000000001s"},
      {1500us, "1.5ms"},
      {2us, "2µs"},
      {7ns, "7ns"},
      {0ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration_debug(duration), text);
}

class WatchdogSessionTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  }

  // The lock is a parameter, unlike the slots and the clock, so that a test can give the session a
  // different lock from the one the interface holds.
  std::string begin(AsyncMutex& lock) {
    auto token = run_coro(tx_begin(pool_, lock, sessions_, clock_, 50ms));
    if (!token) {
      ADD_FAILURE() << token.error();
      return {};
    }
    return token->get<std::string>();
  }

  TxSessionSlot sessions_;
  FrontendWriteGuardSlot guards_;
  ManualClock clock_;
};

TEST_F(WatchdogSessionTest, SessionOlderThan60SecondsIsRolledBack) {
  AsyncMutex lock;
  LogCapture log;
  const std::string token = begin(lock);
  ASSERT_TRUE(run_coro(tx_execute(sessions_, token, "INSERT INTO t VALUES (1)", {})));

  clock_.advance(60s);
  run_coro(db_watchdog_pass(guards_, sessions_, clock_));
  EXPECT_TRUE(sessions_.session);  // exactly 60 s is still fresh
  EXPECT_TRUE(log.records().empty());

  // Brings the session's age to 65 s, which is the figure the log message must show.
  clock_.advance(5s);
  run_coro(db_watchdog_pass(guards_, sessions_, clock_));
  EXPECT_FALSE(sessions_.session);
  EXPECT_FALSE(lock.is_locked());
  // The row inserted under the session is gone, so the watchdog rolled back and did not just drop
  // the lock.
  EXPECT_EQ(count("t"), 0);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, LogLevel::warn);
  EXPECT_EQ(log.records()[0].target, "tavolin_epos_lib::server::state");
  EXPECT_EQ(log.records()[0].message, "Rolling back stale database transaction session (held 65s)");

  auto late = run_coro(tx_execute(sessions_, token, "INSERT INTO t VALUES (2)", {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "No active transaction session");
}

TEST_F(WatchdogSessionTest, BothStaleInOnePassHoldGoesFirst) {
  // Two writer locks so that the hold and the session can be alive together.
  AsyncMutex interface_lock;
  // With one shared lock the begin below would time out, since the interface hold would already
  // have it.
  AsyncMutex session_lock;
  ASSERT_TRUE(run_coro(db_write_lock_acquire(guards_, interface_lock, clock_, 50ms)));
  begin(session_lock);
  // 130 s is past both limits, 120 s for the hold and 60 s for the session, so a single pass has
  // to end both.
  clock_.advance(130s);

  LogCapture log;
  run_coro(db_watchdog_pass(guards_, sessions_, clock_));
  EXPECT_FALSE(interface_lock.is_locked());
  EXPECT_FALSE(session_lock.is_locked());
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // The order of the records shows the order of the work: the hold is released first, then the
  // session is rolled back.
  EXPECT_EQ(records[0].message, "Releasing stale frontend database write lock (held 130s)");
  EXPECT_EQ(records[1].message, "Rolling back stale database transaction session (held 130s)");
}

}  // namespace
}  // namespace tavolin::shell
