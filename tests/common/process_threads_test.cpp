/*
 * Checks the registry of background threads: enrolling a pair of stop and join calls, stopping
 * within a time bound, and enrolling after the stop. Each scenario ends its own process and
 * reports through the exit code, which the death tests compare with 0.
 */
#include "common/process_threads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tavolin {
namespace {

using namespace std::chrono_literals;

// The registry is the process's and ends once: each case runs in a process
// of its own.
class ProcessThreadsDeathTest : public ::testing::Test {
 protected:
  // In this style the child starts the test program afresh and runs just the one test, instead of
  // carrying on from a fork of a process that may have threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each ends the process with 0 when the registry did what it should.
[[noreturn]] void stop_in_order() {
  std::mutex mutex;
  std::vector<std::string> calls;
  auto note = [&](std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  };
  enrol_process_threads(
      "a", [&] { note("stop a"); }, [&] { note("join a"); });
  enrol_process_threads(
      "b", [&] { note("stop b"); }, [&] { note("join b"); });
  const bool stopped = stop_process_threads(10s);
  enrol_process_threads(
      "late", [&] { note("stop late"); }, [&] { note("join late"); });
  // Both stops come before either join, so the threads can wind down side by side. The list is
  // compared after the second stop, which must therefore succeed without repeating a call.
  const std::vector<std::string> expected{"stop b", "stop a", "join b", "join a", "stop late", "join late"};
  const bool again = stop_process_threads(10s);
  std::_Exit(stopped && again && process_threads_stopping() && calls == expected ? 0 : 1);
}

[[noreturn]] void give_up_on_a_stuck_job() {
  // The promise is never fulfilled, so the join waits for good. It must stay alive as well, since
  // destroying it would wake the waiter; _Exit ends the process without running destructors.
  std::promise<void> never;
  auto waiting = never.get_future().share();
  enrol_process_threads("stuck", {}, [waiting] { waiting.wait(); });
  // A stop that reports success within 50 ms would be wrong here, so true maps to the failing code
  // 1.
  std::_Exit(stop_process_threads(50ms) ? 1 : 0);
}

TEST_F(ProcessThreadsDeathTest, StopsEverySetThenJoinsThemNewestFirstAndALateOneAtOnce) {
  EXPECT_EXIT(stop_in_order(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessThreadsDeathTest, GivesUpAtTheBoundWhenAJobWillNotEnd) {
  EXPECT_EXIT(give_up_on_a_stuck_job(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavolin
