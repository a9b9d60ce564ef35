/*
 * Keeps one registry of stop and join callbacks and runs them once, at the end of the run. Until
 * then enrolling only stores a set; afterwards it stops and joins the set on the enrolling thread.
 * The registry's mutex is let go before any callback runs, so a callback may itself enrol a set
 * without deadlock.
 */
#include "common/process_threads.h"

#include "common/log.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin {
namespace {

constexpr std::string_view kThreadsLog = "tavolin_epos_lib::runtime";

struct Enrolled {
  std::string name;
  std::function<void()> stop;
  std::function<void()> join;
};

struct Registry {
  std::mutex mutex;
  std::vector<Enrolled> sets;
  bool stopping = false;
  bool joined = false;
  std::condition_variable all_joined;
  std::thread joiner;
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed: read until the last exit handler
  return *instance;
}

std::atomic<bool> g_stopping{false};

// Every set is told to stop before the first join, so a set being waited for is not held up by
// another that has yet to hear of the end.
void stop_and_join(std::vector<Enrolled>& sets) {
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    if (it->stop) it->stop();
  }
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    if (it->join) it->join();
    log_debug(kThreadsLog, "Stopped the {} threads", it->name);
  }
}

}  // namespace

void enrol_process_threads(std::string name, std::function<void()> stop, std::function<void()> join) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (!r.stopping) {
    r.sets.push_back({std::move(name), std::move(stop), std::move(join)});
    return;
  }
  lock.unlock();
  std::vector<Enrolled> late{{std::move(name), std::move(stop), std::move(join)}};
  stop_and_join(late);
}

bool stop_process_threads(std::chrono::milliseconds bound) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  if (!r.stopping) {
    r.stopping = true;
    g_stopping.store(true);
    auto join_all = [&r] {
      std::vector<Enrolled> sets;
      {
        std::lock_guard lock(r.mutex);
        sets.swap(r.sets);
      }
      stop_and_join(sets);
      std::lock_guard lock(r.mutex);
      r.joined = true;
      r.all_joined.notify_all();
    };
    // The joins run on a thread of their own so that a job that will not end
    // cannot hold the caller past `bound`; without a thread to be had, here.
    try {
      // The new thread blocks on the mutex held here until wait_for below releases it.
      r.joiner = std::thread(join_all);
    } catch (const std::system_error& e) {
      log_warn(kThreadsLog, "No thread to stop the others on ({}); stopping them here", e.what());
      lock.unlock();
      join_all();
      lock.lock();
    }
  }
  // On a timeout the joiner stays in the registry, since destroying a joinable std::thread ends
  // the process. A later call waits again with its own bound; the first to succeed moves the
  // joiner out, so only one caller joins it.
  if (!r.all_joined.wait_for(lock, bound, [&] { return r.joined; })) return false;
  std::thread joiner = std::move(r.joiner);
  lock.unlock();
  if (joiner.joinable()) joiner.join();
  return true;
}

bool process_threads_stopping() { return g_stopping.load(std::memory_order_relaxed); }

}  // namespace tavolin
