/*
 * Answers time queries either from the machine's clocks or from two stored readings that change
 * only through the setters and `advance`, with one mutex guarding both.
 */
#include "common/clock.h"

namespace tavolin {

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemClock::system_now() const {
  return std::chrono::system_clock::now();
}

Clock& system_clock() {
  // Built on the first call, which C++ makes safe even when several threads arrive at once.
  static SystemClock clock;
  return clock;
}

// A steady reading well away from zero, so that tests may step back from it
// without the time point going negative, and a wall-clock reading in 2026.
ManualClock::ManualClock()
    : ManualClock(std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365)),
                  std::chrono::system_clock::time_point(std::chrono::seconds(1'781'000'000))) {}

ManualClock::ManualClock(std::chrono::steady_clock::time_point steady,
                         std::chrono::system_clock::time_point system)
    : steady_(steady), system_(system) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  // Each getter locks separately, so a steady and a system reading taken in turn may straddle
  // another thread's move.
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::set(std::chrono::steady_clock::time_point steady,
                      std::chrono::system_clock::time_point system) {
  // One lock spans both writes, so no reader finds the new steady time beside the old system time.
  std::lock_guard lock(mutex_);
  steady_ = steady;
  system_ = system;
}

void ManualClock::set_steady(std::chrono::steady_clock::time_point steady) {
  std::lock_guard lock(mutex_);
  steady_ = steady;
}

void ManualClock::set_system(std::chrono::system_clock::time_point system) {
  std::lock_guard lock(mutex_);
  system_ = system;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  // The casts truncate toward zero: on a clock ticking in microseconds, a 1,500 ns step moves it 1
  // µs.
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

}  // namespace tavolin
