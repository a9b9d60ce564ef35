#include "common/worker_threads.h"

#include "common/runtime.h"

#include <exception>
#include <semaphore>
#include <thread>
#include <utility>

namespace tavolin {

struct WorkerThreads::Thread {
  std::binary_semaphore wake{0};
  std::move_only_function<void()> job;  // set before `wake` is raised; empty: end
  std::thread thread;
};

WorkerThreads::~WorkerThreads() {
  std::vector<Thread*> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Thread* idle : idle_) idle->wake.release();  // with no job: ends
    idle_.clear();
    all.swap(all_);
  }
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
  auto* thread = new Thread;
  thread->job = std::move(job);
  all_.push_back(thread);
  thread->thread = std::thread([this, thread] {
    for (;;) {
      thread->wake.acquire();
      if (!thread->job) return;
      auto job = std::move(thread->job);
      thread->job = nullptr;
      try {
        job();
      } catch (...) {
        detail::log_task_failure(std::current_exception());
      }
      job = nullptr;  // what it captured goes before the thread is idle again
      park(thread);
    }
  });
  thread->wake.release();
}

void WorkerThreads::park(Thread* thread) {
  std::lock_guard lock(mutex_);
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
  static auto* workers = new WorkerThreads();
  return *workers;
}

}  // namespace tavolin
