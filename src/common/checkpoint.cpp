#include "common/checkpoint.h"

#include "common/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tavolin {

namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::db";

// How long a due checkpoint waits for a connection the pool can spare before
// it waits in line for one like any other caller.
constexpr auto kSpareWait = std::chrono::milliseconds(200);
// How often a due checkpoint looks again when no connection came free.
constexpr auto kRetry = std::chrono::milliseconds(5);

// The thread runs again once this share of the threshold is left to copy.
constexpr std::size_t kPassesPerThreshold = 4;

// The log restarts from its beginning only at a write that begins with all of
// it copied, which a checkpoint running beside a steady stream of commits
// never leaves behind: the log is restarted in every pause of the writes, but
// under load without pause it would grow on. So once the log is this many
// times the threshold, the first commit after one of the thread's passes runs
// a PASSIVE checkpoint itself, as SQLite's own would: the pass has copied all
// but the frames committed since, so this one copies little (its cost is
// mostly the two syncs), and the next write restarts the log. When the thread
// has found no connection to spare for another whole threshold, the commit
// copies without waiting for it. While the log stays that long (a reader
// still in it), this repeats after a later pass, at most every quarter
// threshold. Sixteen times makes that stall sixteen times rarer than SQLite's
// own checkpoint; the log then holds about 16,000 frames at most (64 MiB of
// 4 KiB pages) where SQLite's holds 1,000.
constexpr std::size_t kCapTimesFrames = 16;

}  // namespace

struct WalCheckpointer::State : std::enable_shared_from_this<WalCheckpointer::State> {
  State(std::size_t frames_, Run run_)
      : frames(frames_), cap(frames_ * kCapTimesFrames), run(std::move(run_)) {}

  const std::size_t frames;
  const std::size_t cap;
  const Run run;
  std::atomic<std::size_t> next_inline{0};  // log length at which a commit may catch up again
  std::atomic<std::uint64_t> inline_done{0};
  std::atomic<std::size_t> copied{0};       // frames of the log copied, as last known
  std::atomic<bool> pass_ended{false};      // a pass of the thread ended since the last catch-up
  std::atomic<std::size_t> last_log{0};     // the log's length at the last commit
  std::atomic<bool> due{false};           // set by a commit, cleared when a run starts
  std::atomic<bool> wants_connection{false};
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  // On the committing thread, right after its commit: a flag and a wake-up;
  // past the cap, also the catch-up described above `kCapTimesFrames`.
  void reported(sqlite3* db, const char* name, int reported_frames) {
    if (reported_frames < 0) return;
    const auto log_frames = static_cast<std::size_t>(reported_frames);
    last_log.store(log_frames, std::memory_order_relaxed);
    std::size_t known = copied.load(std::memory_order_relaxed);
    if (log_frames < known) {  // the log restarted
      copied.store(0, std::memory_order_relaxed);
      known = 0;
    }
    if (log_frames < frames) {
      next_inline.store(0, std::memory_order_relaxed);
      return;
    }
    // After one of the thread's passes, or without one when the thread has
    // found no connection for a whole threshold more.
    if (log_frames >= cap && (pass_ended.load(std::memory_order_relaxed) || log_frames >= cap + frames)) {
      catch_up(db, name, log_frames);
    }
    // A catch-up is pending: no pass of the thread to meet it.
    if (log_frames >= cap && pass_ended.load(std::memory_order_relaxed)) return;
    if (log_frames - std::min(known, log_frames) < std::max<std::size_t>(1, frames / kPassesPerThreshold)) {
      return;
    }
    if (due.exchange(true)) return;
    std::lock_guard lock(mutex);
    if (stop) return;
    if (!thread.joinable()) {
      thread = std::thread([self = shared_from_this()] { self->serve(); });
    }
    wake.notify_one();
  }

  void catch_up(sqlite3* db, const char* name, std::size_t log_frames) {
    std::size_t next = next_inline.load(std::memory_order_relaxed);
    if (log_frames < next) return;
    if (!next_inline.compare_exchange_strong(
            next, log_frames + std::max<std::size_t>(1, frames / kPassesPerThreshold))) {
      return;
    }
    pass_ended.store(false, std::memory_order_relaxed);
    int copied_now = 0;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied_now) == SQLITE_OK) {
      inline_done.fetch_add(1);
      if (copied_now > 0) copied.store(static_cast<std::size_t>(copied_now), std::memory_order_relaxed);
    }
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || due.load(); });
      if (stop) return;
      due.store(false);
      const auto since = std::chrono::steady_clock::now();
      for (;;) {
        const bool may_wait = std::chrono::steady_clock::now() - since >= kSpareWait;
        wants_connection.store(!may_wait);
        lock.unlock();
        std::optional<std::size_t> ran;
        bool failed = false;
        try {
          ran = run(may_wait);
        } catch (const std::exception& e) {
          // Tried: the next commit past the threshold asks again.
          log_warn(kLogTarget, "Checkpoint of the write-ahead log failed: {}", e.what());
          failed = true;
        }
        lock.lock();
        wants_connection.store(false);
        if (failed) break;
        if (ran) {
          if (*ran > 0) copied.store(*ran, std::memory_order_relaxed);
          // Past the cap the next commit catches up, which a pass asked for
          // during this one would only meet.
          if (last_log.load(std::memory_order_relaxed) >= cap) due.store(false);
          pass_ended.store(true, std::memory_order_relaxed);
          done.fetch_add(1);
          break;
        }
        if (stop) return;
        wake.wait_for(lock, kRetry);
        if (stop) return;
      }
    }
  }
};

namespace {

int on_commit(void* state, sqlite3* db, const char* name, int log_frames) {
  static_cast<WalCheckpointer::State*>(state)->reported(db, name, log_frames);
  return SQLITE_OK;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::size_t frames, Run run)
    : state_(std::make_shared<State>(frames, std::move(run))) {}

WalCheckpointer::~WalCheckpointer() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  if (!thread.joinable()) return;
  // The pool's last owner may let go on the checkpointer's own thread, at the
  // end of a checkpoint: that thread ends by itself, holding the state.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void WalCheckpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, on_commit, state_.get()); }

void WalCheckpointer::connection_freed() {
  if (state_->wants_connection.load(std::memory_order_relaxed)) state_->wake.notify_one();
}

std::uint64_t WalCheckpointer::checkpoints() const { return state_->done.load(); }

std::uint64_t WalCheckpointer::catch_ups() const { return state_->inline_done.load(); }

}  // namespace tavolin
