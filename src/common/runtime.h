#pragma once
// The asynchronous run time of the process: one multi-threaded io_context for
// network and coordination tasks, the blocking pool for database work (SQLite
// calls that may sit in the busy timeout), and one small bounded executor for
// each other kind of blocking work (hashing, network transfers, file reads,
// printing, devices). None of it runs on the io threads, and database work
// never queues behind a slow download, a stuck printer or a burst of PIN
// checks: those wait on, and are refused by, executors of their own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The kinds of blocking work that are not the database's, each with a
// bounded executor of its own.
enum class BlockingWork {
  hashing,    // PIN checks: bcrypt
  transfers,  // downloads and other requests to other hosts
  files,      // reads and writes of files the interface names
  printing,   // the print spooler
  devices,    // serial ports, system services, installers
};

// Threads and queue of one kind: `threads` jobs run at a time and at most
// `queue` more wait; past that a job is refused at once.
struct BoundedSize {
  std::size_t threads = 2;
  std::size_t queue = 16;
};

struct RuntimeOptions {
  std::size_t io_threads = 0;        // 0: max(2, usable processors)
  std::size_t blocking_threads = 8;  // the database's pool
  // The page's own SQL statements: apart from the database's pool, so that
  // however many the page has running, the LAN's reads still find threads.
  std::size_t page_database_threads = 2;
  BoundedSize hashing{2, 8};
  // Mostly waiting on the network, so more of them; a server that drips its
  // answer holds one for up to the transfer's whole time-out.
  BoundedSize transfers{8, 32};
  BoundedSize files{2, 32};
  BoundedSize printing{2, 32};
  BoundedSize devices{2, 16};
};

// A fixed set of threads for one kind of blocking work with a bounded queue
// in front of them, so that a flood of that work, or jobs that hang, hold
// only these threads and are refused once the queue is full, instead of
// growing a queue that everything else waits behind.
//
// Invariant: 0 <= in_hand() <= capacity() = threads + queue, where in_hand
// counts the jobs accepted and not yet finished (running or waiting).
class BoundedExecutor {
 public:
  BoundedExecutor(std::string name, BoundedSize size);
  // Stops and joins.
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues `job` and returns true, or returns false at once, leaving `job`
  // untouched, when capacity() jobs are already in hand or the executor has
  // stopped. An exception escaping `job` is logged.
  template <class Job>
  bool try_post(Job&& job) {
    if (!reserve()) return false;
    boost::asio::post(pool_, [this, job = std::forward<Job>(job)]() mutable { run_reserved(job); });
    return true;
  }

  const std::string& name() const { return name_; }
  std::size_t in_hand() const { return in_hand_.load(); }
  std::size_t capacity() const { return capacity_; }

  // As the run time's: `stop()` abandons queued jobs, `join()` waits.
  void stop();
  void join();

 private:
  bool reserve();
  void release();
  template <class Job>
  void run_reserved(Job& job) {
    try {
      job();
    } catch (...) {
      log_job_failure(name_, std::current_exception());
    }
    release();
  }
  static void log_job_failure(const std::string& name, std::exception_ptr error);

  const std::string name_;
  const std::size_t capacity_;
  std::atomic<std::size_t> in_hand_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

// What a caller gets when a bounded executor refuses its job.
class ExecutorBusy : public std::runtime_error {
 public:
  explicit ExecutorBusy(const std::string& name);
};

// "Too much {name} work waiting; try again shortly".
std::string executor_busy_text(std::string_view name);

// What a command answers when its work could not get the memory it needed:
// the till goes on, and so may the caller, with a smaller request.
inline constexpr std::string_view kOutOfMemoryText =
    "The till ran out of memory for this command; try again with less";

// The text a command's caller gets for the exception that ended its work:
// kOutOfMemoryText for a failed allocation, the exception's own text for
// another, `unknown` for anything else thrown.
std::string work_failure_text(std::exception_ptr error, std::string_view unknown);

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
  // The database's pool: nothing else may run on it.
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // Where the page's own connections run its statements (shell/sql_plugin.h).
  boost::asio::thread_pool& page_database_pool() { return page_database_; }
  BoundedExecutor& work(BlockingWork kind);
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
  boost::asio::thread_pool page_database_;
  BoundedExecutor hashing_;
  BoundedExecutor transfers_;
  BoundedExecutor files_;
  BoundedExecutor printing_;
  BoundedExecutor devices_;
  std::vector<std::thread> threads_;
  std::mutex stop_mutex_;
  std::mutex join_mutex_;  // apart, so an io thread may call stop() during a join
  bool stopped_ = false;
  bool joined_ = false;
};

// The process's run time, started on first use and never destroyed (detached
// tasks may still hold it); its threads stop with the process's others
// (common/process_threads.h).
Runtime& runtime();

namespace detail {

// One call on the blocking pool, shared by the caller's coroutine and the pool
// thread so that neither outlives what it touches.
template <class F>
struct BlockingJob {
  using Result = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

  explicit BlockingJob(F f) : fn(std::move(f)) {}

  // Calls `fn` once, keeping its value or its exception for the caller.
  void run() {
    try {
      if constexpr (std::is_void_v<Result>) {
        (*fn)();
        value.emplace();
      } else {
        value.emplace((*fn)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Whatever `fn` captured goes away here, before the caller resumes,
    // never on this thread concurrently with it.
    fn.reset();
  }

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
      job->run();
      boost::asio::post(work, std::move(handler));
    });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

void log_task_failure(std::exception_ptr error);

template <class R>
struct IsTextExpected : std::false_type {};
template <class V>
struct IsTextExpected<std::expected<V, std::string>> : std::true_type {};

// The job and the caller's handler, run on a bounded executor's thread; kept
// whole when the executor refuses it, so that the caller can be resumed.
template <class F, class Handler, class Work>
struct BoundedCall {
  std::shared_ptr<BlockingJob<F>> job;
  Handler handler;
  Work work;

  void operator()() {
    job->run();
    boost::asio::post(work, std::move(handler));
  }
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> await_bounded(BoundedExecutor& executor,
                                                               std::shared_ptr<BlockingJob<F>> job) {
  using R = std::invoke_result_t<F&>;
  bool refused = false;
  auto initiation = [&executor, &refused, job](auto handler) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    BoundedCall<F, decltype(handler), decltype(work)> call{job, std::move(handler), std::move(work)};
    if (executor.try_post(std::move(call))) return;
    // Refused, and `call` untouched: the caller resumes at once, the job
    // never runs.
    refused = true;
    job->fn.reset();
    boost::asio::post(call.work, std::move(call.handler));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (refused) {
    if constexpr (IsTextExpected<R>::value) {
      co_return std::unexpected(executor_busy_text(executor.name()));
    } else {
      throw ExecutorBusy(executor.name());
    }
  }
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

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
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  // Not a coroutine itself, so the caller's argument is an ordinary one.
  return detail::await_blocking(pool, std::make_shared<detail::BlockingJob<F>>(std::move(fn)));
}

// The same on the process run time's blocking pool, which is the database's:
// any other kind of blocking work names its executor (below).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(runtime().blocking_pool(), std::move(fn));
}

// Runs `fn` on `executor` as the pool form above does, unless the executor
// has its queue full: then `fn` does not run and is dropped, and the caller
// resumes at once with the refusal: the text of `executor_busy_text` as the
// error when `fn` returns std::expected<V, std::string>, otherwise an
// `ExecutorBusy` thrown in the coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BoundedExecutor& executor, F fn) {
  return detail::await_bounded(executor, std::make_shared<detail::BlockingJob<F>>(std::move(fn)));
}

// The same on the process run time's executor for that kind of work.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingWork kind, F fn) {
  return run_blocking(runtime().work(kind), std::move(fn));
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
requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&> void spawn_detached(const Executor& executor,
                                                                                     F make_task) {
  boost::asio::co_spawn(executor, std::move(make_task), [](std::exception_ptr error) {
    if (error) detail::log_task_failure(error);
  });
}

}  // namespace tavolin
