/*
 * Exercises an asynchronous mutex whose waiters may be coroutines, callbacks or blocked threads.
 * Most tests take the lock first, queue waiters behind it, watch waiter_count until each one is
 * really parked, and only then release, which makes the hand-over order predictable. Others cover
 * deadlines, cancellation, guards that outlive the coroutine that took them, and heavy contention.
 * Tests with detached coroutines wait for them to finish before returning, since those coroutines
 * refer to the test's local variables.
 */
#include "common/async_lock.h"

#include "common/runtime.h"
#include "support/async_test.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tavolin {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::eventually;

// Spawns one `lock()` waiter that records `id` in `order` once it holds the
// lock, then releases.
void spawn_recording_waiter(Runtime& rt, AsyncMutex& mutex, int id, std::mutex& order_mutex,
                            std::vector<int>& order) {
  // The coroutine keeps references, so the caller's mutex and vector must outlive it. The guard is
  // declared first and therefore destroyed last: the id is recorded and order_mutex is free again
  // before the next waiter gets its turn.
  spawn_detached(rt.executor(), [&mutex, id, &order_mutex, &order]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    std::lock_guard lock(order_mutex);
    order.push_back(id);
  });
}

TEST(AsyncMutex, HandsOverInArrivalOrder) {
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  constexpr int kWaiters = 32;
  for (int i = 0; i < kWaiters; ++i) {
    spawn_recording_waiter(rt, mutex, i, order_mutex, order);
    // With four I/O threads, coroutines spawned together could reach the lock in any order.
    // Waiting for each to be queued before spawning the next fixes arrival order as 0 to 31.
    ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  held->release();
  // A hand-over keeps the mutex locked, so it reads as unlocked only after the last waiter has
  // recorded its id and let go.
  ASSERT_TRUE(eventually([&] { return !mutex.is_locked(); }));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, expected);
}

// The callback form waits in the same queue as the coroutines, and its
// callback runs on the executor it named, never inside the release.
TEST(AsyncMutex, CallbackWaiterTakesItsTurnOnItsOwnExecutor) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  boost::asio::io_context own;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  spawn_recording_waiter(rt, mutex, 0, order_mutex, order);
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 1; }));
  std::optional<AsyncMutexGuard> parked;
  std::thread::id ran_on;
  // No thread runs `own`, so this callback cannot execute until the test itself calls run_one.
  mutex.async_lock(own.get_executor(), [&](AsyncMutexGuard guard) {
    ran_on = std::this_thread::get_id();
    {
      std::lock_guard lock(order_mutex);
      order.push_back(1);
    }
    // Moving the guard out keeps the lock held after the callback returns, which is what holds
    // waiter 2 back.
    parked.emplace(std::move(guard));
  });
  spawn_recording_waiter(rt, mutex, 2, order_mutex, order);
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 3; }));

  // The count falls from 3 to 1: waiter 0 takes the lock and releases it, then the callback is
  // chosen and leaves the queue, and waiter 2 remains.
  held->release();
  // Its turn came, but nothing ran it yet: `own` is not running.
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 1; }));
  EXPECT_TRUE(own.run_one() == 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(parked && *parked);
  EXPECT_EQ(mutex.waiter_count(), 1u);  // waiter 2 still waits behind the hold
  parked->release();
  ASSERT_TRUE(eventually([&] { return !mutex.is_locked(); }));
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The expiring waiter sits between two ordinary ones, so its removal has to join up both sides of
// the queue.
TEST(AsyncMutex, TimedOutWaiterLeavesTheQueueWithoutBreakingIt) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  spawn_recording_waiter(rt, mutex, 1, order_mutex, order);
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 1; }));

  std::atomic<int> timed_out{0};
  spawn_detached(rt.executor(), [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock_for(20ms);
    if (!guard) ++timed_out;
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 2; }));
  spawn_recording_waiter(rt, mutex, 3, order_mutex, order);
  // A count of 2 alone could also be seen before waiter 3 has queued, so the timeout is checked
  // with it: three waiters less the expired one leaves 1 and 3.
  ASSERT_TRUE(eventually([&] { return timed_out == 1 && mutex.waiter_count() == 2; }));

  held->release();
  ASSERT_TRUE(eventually([&] { return !mutex.is_locked(); }));
  EXPECT_EQ(mutex.waiter_count(), 0u);
  std::lock_guard lock(order_mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// A zero deadline acts like a try: it succeeds on a free lock and fails at once on a held one. The
// long deadline then has to end early, through a release made by another thread.
TEST(AsyncMutex, DeadlineWaitSucceedsWhenReleasedInTime) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    auto free = co_await mutex.lock_for(0s);  // free: no wait needed
    EXPECT_TRUE(free && *free);
    auto busy = co_await mutex.lock_for(0s);  // held: no time to wait
    EXPECT_FALSE(busy);
    std::thread releaser([&] {
      std::this_thread::sleep_for(10ms);
      free->release();
    });
    auto later = co_await mutex.lock_for(30s);
    // The thread must be joined before its object is destroyed, and it also uses `free`, which
    // lives in this coroutine.
    releaser.join();
    EXPECT_TRUE(later && *later);
  }());
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, GuardParkedInASlotIsReleasedFromAnotherThread) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  std::mutex slot_mutex;
  std::optional<AsyncMutexGuard> slot;

  // The taking coroutine ends while the hold lives on in the slot.
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    std::lock_guard lock(slot_mutex);
    // After the move the local guard is empty, so the end of the coroutine releases nothing and
    // the slot alone owns the hold.
    slot = std::move(guard);
  }());
  EXPECT_TRUE(mutex.is_locked());

  std::atomic<bool> second_got_it{false};
  spawn_detached(rt.executor(), [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    second_got_it = true;
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiter_count() == 1; }));
  EXPECT_FALSE(second_got_it);

  std::thread([&] {
    std::lock_guard lock(slot_mutex);
    slot->release();
    // The second release must do nothing; by now the lock may already belong to the waiting
    // coroutine.
    slot->release();  // idempotent
    EXPECT_FALSE(*slot);
  }).join();
  EXPECT_TRUE(eventually([&] { return second_got_it.load(); }));
  EXPECT_TRUE(eventually([&] { return !mutex.is_locked(); }));
}

// Ownership follows the guard: a move empties the source and leaves the mutex locked, and the lock
// becomes free only when the last owner is overwritten.
TEST(AsyncMutex, TryLockOnlyWhenFree) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(mutex.try_lock());
  AsyncMutexGuard moved = std::move(*first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(mutex.try_lock());
  moved = AsyncMutexGuard();  // assigning over a hold releases it
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    // The first operation to finish cancels the other. The lock stays held throughout, so the
    // timer wins with index 1 and the lock wait is cancelled while still queued.
    auto winner = co_await (mutex.lock() || timer.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(winner.index(), 1u);
  }());
  EXPECT_EQ(mutex.waiter_count(), 0u);
  // No waiter is left, so the release frees the lock immediately and the next check needs no
  // polling. A cancelled entry left in the queue would have been handed the lock instead.
  held->release();
  EXPECT_FALSE(mutex.is_locked());
}

// Mixes coroutines, timed waits and blocking threads on one lock. Overlapping holders show up in
// `overlaps`, a lost update in `counter`, and a lost wake-up as a task or thread that never
// finishes.
TEST(AsyncMutex, NoLostWakeUpsUnderContention) {
  Runtime rt({.io_threads = 4, .blocking_threads = 1});
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // guarded by `mutex` alone
  auto critical = [&] {
    // fetch_add returns the count before the addition, so anything but 0 means another holder is
    // inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++counter;
    inside.fetch_sub(1);
  };

  constexpr int kTasks = 16, kThreads = 3, kRounds = 200;
  std::atomic<int> timeouts{0};
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    spawn_detached(rt.executor(), [&, t]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // About a third of the rounds use a deadline, cycling through 0, 50, 100 and 150
        // microseconds; task 0 in round 3 waits at most 150.
        if ((t + i) % 3 == 0) {
          // Short deadlines so that expiries race with hand-overs.
          auto guard = co_await mutex.lock_for(std::chrono::microseconds(50 * (i % 4)));
          if (!guard) {
            ++timeouts;
            // An expired round skips the critical section, so it has to be subtracted from the
            // expected total.
            continue;
          }
          critical();
        } else {
          auto guard = co_await mutex.lock();
          critical();
        }
      }
      ++finished;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Blocks the calling thread, so it is used from plain threads and not from the runtime's
        // coroutines.
        auto guard = mutex.lock_blocking();
        critical();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }, 60s));
  EXPECT_EQ(overlaps, 0);
  // Each round enters the critical section once unless it timed out: 19 workers with 200 rounds
  // make 3800, so 40 timeouts would leave 3760.
  EXPECT_EQ(counter, (kTasks + kThreads) * kRounds - timeouts);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_EQ(mutex.waiter_count(), 0u);
}

// Both calls must return the same object, so a hold taken through one reference refuses a try
// through another. The guard gives the shared lock back when the test ends.
TEST(AsyncMutex, DbWriteLockIsOneProcessWideLock) {
  EXPECT_EQ(&db_write_lock(), &db_write_lock());
  auto guard = db_write_lock().try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(db_write_lock().try_lock());
}

}  // namespace
}  // namespace tavolin
