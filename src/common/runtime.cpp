/*
 * Builds the io threads and the worker pools, and ends them in two phases: stop tells them all to
 * quit, join then waits. A bounded pool counts the jobs it holds; a place is taken with reserve
 * and given back with release, so excess work is refused rather than piled up. The shared Runtime
 * is made on first use and enrols with the process's threads, which later call its stop and join.
 * Failures arrive as exception pointers, which must not be null, and are rethrown to find their
 * text.
 */
#include "common/runtime.h"

#include "common/log.h"
#include "common/process_threads.h"

#include <sched.h>

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <new>
#include <stdexcept>

namespace tavolin {

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 16, it gives
// 2. hardware_concurrency may answer 0, hence the floor of 1.
std::size_t usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::size_t io_thread_count_for(const RuntimeOptions& options) {
  if (options.io_threads > 0) return options.io_threads;
  return std::max<std::size_t>(2, usable_cpu_count());
}

}  // namespace

// Capacity covers running and waiting jobs together: 2 threads and a queue of 8 admit 10, and 0
// threads with a queue of 0 still admit 1.
BoundedExecutor::BoundedExecutor(std::string name, BoundedSize size)
    : name_(std::move(name)),
      capacity_(std::max<std::size_t>(1, size.threads) + size.queue),
      pool_(std::max<std::size_t>(1, size.threads)) {}

BoundedExecutor::~BoundedExecutor() {
  stop();
  join();
}

bool BoundedExecutor::reserve() {
  if (stopped_.load()) return false;
  std::size_t held = in_hand_.load();
  // A failed exchange reloads held, so the limit is tested against the fresh count and two callers
  // cannot both take the last place.
  do {
    if (held >= capacity_) return false;
  } while (!in_hand_.compare_exchange_weak(held, held + 1));
  return true;
}

// Call once per successful reserve: one call too many at 0 would wrap the unsigned count to its
// maximum, and reserve would then refuse everything.
void BoundedExecutor::release() {
  [[maybe_unused]] const std::size_t before = in_hand_.fetch_sub(1);
  assert(before > 0 && before <= capacity_);
}

void BoundedExecutor::stop() {
  stopped_.store(true);
  pool_.stop();
}

void BoundedExecutor::join() { pool_.join(); }

void BoundedExecutor::log_job_failure(const std::string& name, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_error("tavolin_epos_lib::runtime", "A {} job failed: {}", name, e.what());
  } catch (...) {
    log_error("tavolin_epos_lib::runtime", "A {} job failed with an unknown exception", name);
  }
}

std::string executor_busy_text(std::string_view name) {
  return "Too much " + std::string(name) + " work waiting; try again shortly";
}

std::string work_failure_text(std::exception_ptr error, std::string_view unknown) {
  try {
    // bad_alloc derives from std::exception, so it has to be caught first to get its own text.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return std::string(kOutOfMemoryText);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(unknown);
  }
}

ExecutorBusy::ExecutorBusy(const std::string& name) : std::runtime_error(executor_busy_text(name)) {}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(io_thread_count_for(options))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)),
      page_database_(std::max<std::size_t>(1, options.page_database_threads)),
      hashing_("hashing", options.hashing),
      transfers_("transfer", options.transfers),
      files_("file", options.files),
      printing_("printing", options.printing),
      devices_("device", options.devices) {
  // The threads start in the body, once every member is built; the work guard keeps run from
  // returning while there is nothing to do.
  const std::size_t count = io_thread_count_for(options);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

BoundedExecutor& Runtime::work(BlockingWork kind) {
  switch (kind) {
    case BlockingWork::hashing: return hashing_;
    case BlockingWork::transfers: return transfers_;
    case BlockingWork::files: return files_;
    case BlockingWork::printing: return printing_;
    case BlockingWork::devices: return devices_;
  }
  assert(false && "every kind has its executor");
  return devices_;
}

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  blocking_.stop();
  page_database_.stop();
  for (BoundedExecutor* bounded : {&hashing_, &transfers_, &files_, &printing_, &devices_}) bounded->stop();
}

// Needs stop first, or the work guard keeps the io threads running and this never returns.
void Runtime::join() {
  std::lock_guard lock(join_mutex_);
  if (joined_) return;
  joined_ = true;
  for (auto& thread : threads_) {
    // When join is called on an io thread, that thread cannot join itself, so it is let go
    // instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  blocking_.join();
  page_database_.join();
  for (BoundedExecutor* bounded : {&hashing_, &transfers_, &files_, &printing_, &devices_}) bounded->join();
}

Runtime& runtime() {
  static Runtime* instance = enrol_process_threads("run time", new Runtime());
  return *instance;
}

namespace detail {

void log_task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_error("tavolin_epos_lib::runtime", "Background task failed: {}", e.what());
  } catch (...) {
    log_error("tavolin_epos_lib::runtime", "Background task failed with an unknown exception");
  }
}

}  // namespace detail

}  // namespace tavolin
