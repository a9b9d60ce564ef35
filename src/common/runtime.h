#pragma once
// The asynchronous run time of the process: one multi-threaded io_context for
// network and coordination tasks, and a separate thread pool for work that
// blocks (SQLite calls that may sit in the busy timeout, hashing, printing),
// which must never run on the io threads.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavolin {

// The processors this process may run on: its affinity mask, which a
// container's CPU set or `taskset` narrows, not the machine's whole count.
// Threads sized "one per core" from the whole count would outnumber the
// cores they share and wait on one another's time slices.
std::size_t usable_cpu_count();

struct RuntimeOptions {
  std::size_t io_threads = 0;  // 0: max(2, usable processors)
  std::size_t blocking_threads = 8;
};

class Runtime {
 public:
  // Starts every thread at once; the io threads run until `stop()`.
  explicit Runtime(RuntimeOptions options = {});
  // Stops and joins.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t io_thread_count() const { return threads_.size(); }

  // Both idempotent and callable from any thread. `stop()` abandons queued
  // work; `join()` waits for the threads (skipping the calling thread when it
  // is one of them).
  void stop();
  void join();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
  std::mutex join_mutex_;  // apart, so an io thread may call stop() during a join
  bool stopped_ = false;
  bool joined_ = false;
};

// The process's run time, started on first use and never destroyed: no code
// of ours runs at exit, and detached tasks may still hold it then.
Runtime& runtime();

namespace detail {

// One call on the blocking pool, shared by the caller's coroutine and the pool
// thread so that neither outlives what it touches.
template <class F>
struct BlockingJob {
  using Result = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

  explicit BlockingJob(F f) : fn(std::move(f)) {}

  std::optional<F> fn;
  std::optional<Stored> value;
  std::exception_ptr error;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> await_blocking(boost::asio::thread_pool& pool,
                                                                std::shared_ptr<BlockingJob<F>> job) {
  using R = std::invoke_result_t<F&>;
  // A named initiation rather than a temporary inside the co_await: g++ 12
  // destroys such temporaries wrongly.
  auto initiation = [&pool, job](auto handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [job, handler = std::move(handler), work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          (*job->fn)();
          job->value.emplace();
        } else {
          job->value.emplace((*job->fn)());
        }
      } catch (...) {
        job->error = std::current_exception();
      }
      // Whatever `fn` captured goes away here, before the caller resumes,
      // never on this thread concurrently with it.
      job->fn.reset();
      boost::asio::post(work, std::move(handler));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

void log_task_failure(std::exception_ptr error);

}  // namespace detail

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with fn's result (void and move-only results included). An exception thrown
// by `fn` is rethrown in the coroutine. `fn` is destroyed on the pool thread
// before the coroutine resumes.
//
// g++ 12 destroys temporaries with destructors inside a co_await expression
// wrongly: pass a lambda that owns something (a unique_ptr, a shared_ptr) as
// a named variable, `co_await run_blocking(std::move(job))`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                              F fn) {
  // Not a coroutine itself, so the caller's argument is an ordinary one.
  return detail::await_blocking(pool, std::make_shared<detail::BlockingJob<F>>(std::move(fn)));
}

// The same on the process run time's blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(runtime().blocking_pool(), std::move(fn));
}

// Starts `task` on `executor` and forgets it; an exception escaping the task
// is logged (target "tavolin_epos_lib::runtime"), never rethrown.
template <class Executor>
void spawn_detached(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) detail::log_task_failure(error);
  });
}

// The same for a function making the task, kept alive until the task ends.
// This is the form for a capturing lambda coroutine: written as `lambda()`,
// its captures would die with the temporary lambda before the task runs.
template <class Executor, class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
void spawn_detached(const Executor& executor, F make_task) {
  boost::asio::co_spawn(executor, std::move(make_task), [](std::exception_ptr error) {
    if (error) detail::log_task_failure(error);
  });
}

}  // namespace tavolin
