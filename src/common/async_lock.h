#pragma once
// An asynchronous mutual-exclusion lock with strict first-come, first-served
// hand-over, and the process's writer lock `DB_WRITE_LOCK` built on it.
//
// A hold is an owned `AsyncMutexGuard`: it may outlive the coroutine that
// took it, be parked in a slot and be released from any thread. On release
// the lock passes straight to the oldest waiter (it is never free while
// someone waits), and that waiter resumes on its own executor via post, never
// inside the releasing call.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace tavolin {

namespace detail {
struct AsyncMutexState;
}

class AsyncMutexGuard {
 public:
  AsyncMutexGuard() noexcept = default;  // holds nothing
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  // Releases the current hold, if any, before taking over `other`'s.
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard() { release(); }

  // Gives the hold back (to the next waiter, if any). Idempotent; callable
  // from any thread. One guard object is not itself synchronised: two threads
  // touching the same guard need the lock of the slot that keeps it.
  void release() noexcept;

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend struct detail::AsyncMutexState;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<detail::AsyncMutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits without limit. A cancelled wait (per-operation cancellation, e.g.
  // from awaitable operators) leaves the queue and throws operation_aborted.
  boost::asio::awaitable<AsyncMutexGuard> lock();

  // Waits at most `timeout`; none when it passed first. A waiter whose time
  // runs out leaves the queue; if the lock was handed to it in the same
  // instant, it gets the hold instead, so no hand-over is lost.
  boost::asio::awaitable<std::optional<AsyncMutexGuard>> lock_for(
      std::chrono::steady_clock::duration timeout);

  // lock() for code that is not a coroutine: waits without limit in the same
  // queue and then calls `granted` with the hold, posted to `executor` (never
  // inside this call or inside a release), which counts it as outstanding
  // work until then. It cannot be cancelled.
  void async_lock(const boost::asio::any_io_executor& executor,
                  std::move_only_function<void(AsyncMutexGuard)> granted);

  // Succeeds only when nobody holds or waits for the lock.
  std::optional<AsyncMutexGuard> try_lock();

  // For plain threads: blocks the calling thread in the same queue. Never
  // call it on an io thread (it would stall the tasks that could release).
  AsyncMutexGuard lock_blocking();

  // Diagnostics: whether some guard holds the lock, and how many wait.
  bool is_locked() const;
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

// `DB_WRITE_LOCK`, the one writer lock of the process, built on first use.
AsyncMutex& db_write_lock();

}  // namespace tavolin
