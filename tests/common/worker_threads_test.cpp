#include "common/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavolin {
namespace {

// Until the set has `count` idle threads: a thread parks just after its job
// has returned, so a caller that saw the job end may still find it busy.
bool await_idle(const WorkerThreads& threads, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threads.idle() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerThreads, RunsJobsAwayFromTheCallerAndReusesAnIdleThread) {
  WorkerThreads threads;
  std::vector<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    std::promise<std::thread::id> id;
    threads.run([&id] { id.set_value(std::this_thread::get_id()); });
    ran_on.push_back(id.get_future().get());
    ASSERT_TRUE(await_idle(threads, 1));
  }
  EXPECT_NE(ran_on.front(), std::this_thread::get_id());
  for (const auto& id : ran_on) EXPECT_EQ(id, ran_on.front());
  EXPECT_EQ(threads.size(), 1u);
}

// Jobs that wait for one another need a thread each: none may queue behind
// a busy thread.
TEST(WorkerThreads, JobsThatRunAtOnceEachGetAThread) {
  constexpr int kJobs = 6;
  WorkerThreads threads;
  std::latch all_in(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    threads.run([&] {
      all_in.arrive_and_wait();
      ++done;
    });
  }
  ASSERT_TRUE(await_idle(threads, kJobs));
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kJobs));
}

// Past its most threads a job goes to the blocking pool rather than wait
// for a thread: here the busy thread's job waits for the next one.
TEST(WorkerThreads, AJobThatFindsEveryThreadBusyRunsOnTheBlockingPool) {
  WorkerThreads threads(1);
  std::promise<void> second_ran;
  std::promise<bool> first_saw_it;
  threads.run([&] {
    first_saw_it.set_value(second_ran.get_future().wait_for(std::chrono::seconds(10)) ==
                           std::future_status::ready);
  });
  threads.run([&] { second_ran.set_value(); });
  EXPECT_TRUE(first_saw_it.get_future().get());
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerThreads, AThrowingJobLeavesItsThreadServing) {
  WorkerThreads threads;
  threads.run([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(await_idle(threads, 1));
  std::promise<void> ran;
  threads.run([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(await_idle(threads, 1));
  EXPECT_EQ(threads.size(), 1u);
}

// What a job captured is gone once its thread is idle again, so that a
// worker's connection or queue is never kept by a parked thread.
TEST(WorkerThreads, AJobsCapturesGoBeforeItsThreadIsIdle) {
  WorkerThreads threads;
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> watch = kept;
  threads.run([kept = std::move(kept)] { (void)*kept; });
  ASSERT_TRUE(await_idle(threads, 1));
  EXPECT_TRUE(watch.expired());
}

TEST(WorkerThreads, EndingTheSetWaitsForTheJobsStillRunning) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    WorkerThreads threads;
    threads.run([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tavolin
