#pragma once
// Threads for the database's workers, each woken on its own.
//
// The run time's blocking pool parks its idle threads on one condition
// variable. glibc's pthread_cond_signal can block the thread that signals
// until a waiter signalled before it has been scheduled, and the pool's own
// threads signal one another as they take jobs, so a thread that hands work
// over may sit there for milliseconds on a busy machine. The writer of the
// database must never wait like that: every change waits for it. Here each
// idle thread waits on a semaphore of its own, and handing a job to it only
// raises that semaphore.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace tavolin {

class WorkerThreads {
 public:
  // At most `max_threads` threads; a job that finds them all busy, or no
  // thread to be had from the system, runs on the run time's blocking pool
  // instead, so that no job is ever dropped or left waiting for a thread.
  explicit WorkerThreads(std::size_t max_threads = 16) : max_threads_(max_threads) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Threads still running a job are waited for; idle ones are ended.
  ~WorkerThreads();

  // The two halves of the destructor, for the process's set, which is never
  // destroyed: `stop` ends the idle threads and makes no new ones (a job
  // run after it goes to the run time's pool); `join` waits for the rest.
  void stop();
  void join();

  // Runs `job` on an idle thread of the set (the one idle the shortest
  // time, whose caches are warmest), or on a new one when none is idle. An
  // exception escaping `job` is logged and the thread goes on.
  void run(std::move_only_function<void()> job);

  // Threads made so far, busy or idle; those idle now.
  std::size_t size() const;
  std::size_t idle() const;

 private:
  struct Thread;

  void serve(Thread* thread);
  void park(Thread* thread);

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::vector<Thread*> idle_;
  std::vector<Thread*> all_;
  bool stopping_ = false;
};

// The set of the process's database workers, made on first use and never
// destroyed, like the run time: detached work may still hold it. Its threads
// stop with the process's others.
WorkerThreads& database_workers();

}  // namespace tavolin
