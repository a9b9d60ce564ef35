/*
 * Checks how blocking work leaves the I/O threads, how its result or exception comes back, and how
 * a Runtime sizes and stops its threads. Most cases build a small Runtime with fixed thread
 * counts, run a coroutine on its executor through run_to_end, and await run_blocking inside it.
 * Jobs report through variables captured by reference, which are read after the await. Where
 * nothing can be awaited, as with a detached coroutine or a load counter, the test polls with
 * eventually.
 */
#include "common/runtime.h"

#include "common/log.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavolin {
namespace {

using boost::asio::awaitable;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt({.io_threads = 2, .blocking_threads = 2});
  // The lambda is called right here, so the coroutine reaches its captures through a closure that
  // dies with this statement. It must have finished by the time run_to_end returns.
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    // Starts as true so that the check below fails if the job never wrote to it.
    bool ran_on_io_thread = true;
    int answer = co_await run_blocking(rt.blocking_pool(), [&] {
      ran_on_io_thread = rt.io().get_executor().running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_FALSE(ran_on_io_thread);
    EXPECT_TRUE(rt.io().get_executor().running_in_this_thread());
  }());
}

TEST(RunBlocking, CarriesVoidMoveOnlyResultsAndExceptions) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1});
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    int calls = 0;
    co_await run_blocking(rt.blocking_pool(), [&] { ++calls; });
    EXPECT_EQ(calls, 1);

    auto owned = co_await run_blocking(rt.blocking_pool(), [] { return std::make_unique<int>(7); });
    EXPECT_TRUE(owned && *owned == 7);

    // Named: a temporary owning lambda inside co_await trips g++ 12.
    auto reads_owned = [p = std::make_unique<int>(9)] { return *p; };
    // The closure owns a unique_ptr and cannot be copied, so it has to be moved all the way to the
    // pool thread.
    int read = co_await run_blocking(rt.blocking_pool(), std::move(reads_owned));
    EXPECT_EQ(read, 9);

    bool thrown = false;
    try {
      // The return type is spelled out because the body has no return statement and would
      // otherwise be deduced as void.
      co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "boom";
    }
    EXPECT_TRUE(thrown);
  }());
}

TEST(RunBlocking, ProcessRuntimeDefaultsToItsOwnPool) {
  Runtime& rt = runtime();
  EXPECT_GE(rt.io_thread_count(), 2u);
  testing::run_to_end(rt.executor(),
                      []() -> awaitable<void> { EXPECT_EQ(co_await run_blocking([] { return 5; }), 5); }());
}

TEST(SpawnDetached, LogsAnEscapingExceptionInsteadOfThrowing) {
  // Declared before the runtime and so destroyed after it: records logged while the runtime winds
  // down still find the capture in place.
  LogCapture capture;
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  spawn_detached(rt.executor(), []() -> awaitable<void> {
    throw std::runtime_error("lost printer");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call, before spawn_detached is entered.
    co_return;
  }());
  EXPECT_TRUE(testing::eventually([&] { return capture.contains("lost printer"); }));
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().level, LogLevel::error);
  EXPECT_EQ(records.front().target, "tavolin_epos_lib::runtime");
}

TEST(Runtime, StopAndJoinAreIdempotent) {
  Runtime rt({.io_threads = 3, .blocking_threads = 1});
  EXPECT_EQ(rt.io_thread_count(), 3u);
  rt.stop();
  rt.stop();
  rt.join();
  rt.join();
}

// A till in a container or under `taskset` may use fewer processors than the
// machine has; its threads are counted from what it may use.
TEST(Runtime, CountsTheProcessorsItMayRunOn) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  // The permitted processor numbers may have gaps or start above zero, so the narrower masks below
  // are picked from this list.
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
  }
  EXPECT_EQ(usable_cpu_count(), cpus.size());

  for (std::size_t allowed : {std::size_t{1}, std::size_t{3}}) {
    if (allowed > cpus.size()) continue;
    std::size_t counted = 0, io_threads = 0;
    // Affinity set with pid 0 applies to the calling thread, so a thread of its own keeps the
    // narrowed mask away from the rest of the tests. Threads started from it inherit the mask.
    std::thread([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &narrow);
      ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
      counted = usable_cpu_count();
      Runtime rt({.blocking_threads = 1});
      io_threads = rt.io_thread_count();
    }).join();
    EXPECT_EQ(counted, allowed);
    // At least two I/O threads are kept: one processor gives 2, three give 3.
    EXPECT_EQ(io_threads, std::max<std::size_t>(2, allowed));
  }
}

// A kind of blocking work holds only its own threads: once they and its queue
// are full, the next job is refused at once without running, while the
// database's pool and the other kinds go on; what was taken still runs.
TEST(BoundedExecutor, RefusesPastItsQueueAtOnceAndLeavesOtherWorkAlone) {
  Runtime rt({.io_threads = 2, .blocking_threads = 1, .transfers = {2, 3}});
  BoundedExecutor& transfers = rt.work(BlockingWork::transfers);
  ASSERT_EQ(transfers.capacity(), 5u);

  // Declared after the runtime and so destroyed before it. If an assertion returns early, the
  // abandoned promise still makes the shared future ready, and the held jobs can end.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::future<int>> held;
  for (int i = 0; i < 5; ++i) {
    // The lambda is handed over uncalled, so co_spawn keeps the closure and its captures alive as
    // long as the coroutine runs.
    held.push_back(boost::asio::co_spawn(
        rt.executor(),
        [&transfers, open, i]() -> awaitable<int> {
          auto job = [open, i]() -> std::expected<int, std::string> {
            open.wait();
            return i;
          };
          auto done = co_await run_blocking(transfers, std::move(job));
          // A refusal would show up as -1 and fail the comparison with i further down.
          co_return done.value_or(-1);
        },
        boost::asio::use_future));
  }
  // co_spawn does not wait for the jobs to be taken. All 2 + 3 = 5 places must be filled first, or
  // the next job could still find room.
  ASSERT_TRUE(testing::eventually([&] { return transfers.in_hand() == 5; }));

  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    bool ran = false;
    // A job returning an expected with a string error gets its refusal as that error; the void job
    // further down gets an ExecutorBusy exception.
    auto texted = co_await run_blocking(transfers, [&ran]() -> std::expected<int, std::string> {
      ran = true;
      return 1;
    });
    EXPECT_EQ(texted.has_value() ? std::string("ran") : texted.error(),
              "Too much transfer work waiting; try again shortly");

    bool thrown = false;
    try {
      co_await run_blocking(transfers, [&ran] { ran = true; });
    } catch (const ExecutorBusy& busy) {
      thrown = std::string(busy.what()) == "Too much transfer work waiting; try again shortly";
    }
    EXPECT_TRUE(thrown);
    EXPECT_FALSE(ran) << "a refused job never runs";

    // The database's pool and another kind are not held by the transfers.
    const int database = co_await run_blocking(rt.blocking_pool(), [] { return 7; });
    EXPECT_EQ(database, 7);
    const int file = co_await run_blocking(rt.work(BlockingWork::files), [] { return 8; });
    EXPECT_EQ(file, 8);
  }());

  gate.set_value();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(held[i].get(), i);
  ASSERT_TRUE(testing::eventually([&] { return transfers.in_hand() == 0; }));
  testing::run_to_end(rt.executor(), [&]() -> awaitable<void> {
    const int again = co_await run_blocking(transfers, [] { return 9; });
    EXPECT_EQ(again, 9) << "room again once done";
  }());
}

// Every kind of work has an executor of its own.
TEST(BoundedExecutor, EachKindHasItsOwn) {
  Runtime rt({.io_threads = 1, .blocking_threads = 1});
  const BlockingWork kinds[] = {BlockingWork::hashing, BlockingWork::transfers, BlockingWork::files,
                                BlockingWork::printing, BlockingWork::devices};
  for (BlockingWork a : kinds) {
    for (BlockingWork b : kinds) {
      if (a != b) {
        EXPECT_NE(&rt.work(a), &rt.work(b));
      }
    }
  }
}

}  // namespace
}  // namespace tavolin
