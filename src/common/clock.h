#pragma once
// The one source of time for every rule with an age. Code that measures an age
// takes a `Clock&` so tests can move time instead of sleeping.
//
// Ages of in-memory rules (code lifetimes, attempt windows, hold times) are read
// from `steady_now()`, which system-time changes cannot move; wall-clock times
// that leave the process (token times, pairing timestamps) from `system_now()`.
#include <chrono>
#include <mutex>

namespace tavolin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
};

// The process-wide real clock that production code passes down.
Clock& system_clock();

// A clock that only moves when told to. Safe to read and move from several
// threads; both readings start at the given instants and move together.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ManualClock(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point system);

  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;

  void set(std::chrono::steady_clock::time_point steady, std::chrono::system_clock::time_point system);
  void set_steady(std::chrono::steady_clock::time_point steady);
  void set_system(std::chrono::system_clock::time_point system);
  // Moves both readings forward (or back, for a negative step) by `step`.
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point system_;
};

}  // namespace tavolin
