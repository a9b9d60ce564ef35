/*
 * Hands jobs to a set of threads that grows on demand up to a limit. `run` gives a job to an idle
 * thread, starts a new one or falls back to the blocking pool; the thread then runs it in `serve`
 * and puts itself back through `park`. One mutex guards the lists and the stopping flag. Waking a
 * thread with no job ends it, so `stop` must come before `join`.
 */
#include "common/worker_threads.h"

#include "common/log.h"
#include "common/process_threads.h"
#include "common/runtime.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

namespace tavolin {
namespace {

// A job whose exception is logged, never let out.
void run_logged(std::move_only_function<void()>& job) {
  try {
    job();
  } catch (...) {
    detail::log_task_failure(std::current_exception());
  }
}

}  // namespace

struct WorkerThreads::Thread {
  std::binary_semaphore wake{0};
  std::move_only_function<void()> job;  // set before `wake` is raised; empty: end
  std::thread thread;
};

WorkerThreads::~WorkerThreads() {
  stop();
  join();
}

void WorkerThreads::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (Thread* idle : idle_) idle->wake.release();  // with no job: ends
  idle_.clear();
}

void WorkerThreads::join() {
  std::vector<Thread*> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(all_);
  }
  // Joined outside the lock, since a thread finishing its job needs the mutex in `park`.
  for (Thread* thread : all) {
    thread->thread.join();
    delete thread;
  }
}

void WorkerThreads::run(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (!idle_.empty()) {
    Thread* thread = idle_.back();
    idle_.pop_back();
    thread->job = std::move(job);
    lock.unlock();
    thread->wake.release();
    return;
  }
  if (all_.size() < max_threads_ && !stopping_) {
    auto* thread = new Thread;
    try {
      // The new thread blocks on `wake` until its job is in place. The job is moved only once the
      // thread exists, so a failed start leaves it whole for the pool.
      thread->thread = std::thread([this, thread] { serve(thread); });
      thread->job = std::move(job);
      all_.push_back(thread);
      thread->wake.release();
      return;
    } catch (const std::system_error& e) {
      delete thread;
      log_warn("tavolin_epos_lib::runtime", "No thread for a database worker: {}", e.what());
    }
  }
  lock.unlock();
  boost::asio::post(runtime().blocking_pool(), [job = std::move(job)]() mutable { run_logged(job); });
}

void WorkerThreads::serve(Thread* thread) {
  for (;;) {
    thread->wake.acquire();
    if (!thread->job) return;
    auto job = std::move(thread->job);
    // A moved-from function need not be empty, and an empty one is what tells the next wake to end
    // the loop.
    thread->job = nullptr;
    run_logged(job);
    job = nullptr;  // what it captured goes before the thread is idle again
    park(thread);
  }
}

void WorkerThreads::park(Thread* thread) {
  std::lock_guard lock(mutex_);
  // A thread that was busy when `stop` ran got no wake from it, so it raises its own.
  if (stopping_) {
    thread->wake.release();  // no job: the loop ends
    return;
  }
  idle_.push_back(thread);
}

std::size_t WorkerThreads::size() const {
  std::lock_guard lock(mutex_);
  return all_.size();
}

std::size_t WorkerThreads::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

WorkerThreads& database_workers() {
  static auto* workers = enrol_process_threads("database worker", new WorkerThreads());
  return *workers;
}

}  // namespace tavolin
