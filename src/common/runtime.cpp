#include "common/runtime.h"

#include "common/log.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>

namespace tavolin {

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

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(io_thread_count_for(options))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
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

void Runtime::stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  std::lock_guard lock(join_mutex_);
  if (joined_) return;
  joined_ = true;
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
  blocking_.join();
}

Runtime& runtime() {
  static Runtime* instance = new Runtime();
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
