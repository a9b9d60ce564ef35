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

// The log restarts from its beginning only at a write that begins with all of
// it copied, which a checkpoint running beside a steady stream of commits
// never leaves behind: the log is restarted in every pause of the writes, but
// under load without pause it would grow on. So once the log is this many
// times the threshold, the commit that reports it runs a PASSIVE checkpoint
// itself, as SQLite's own would: the thread has copied all but the last few
// frames, so this one copies little (its cost is the two syncs), and the next
// write restarts the log. While the log stays that long (a reader still in
// it), this repeats at most every quarter threshold. Sixteen times makes that
// stall sixteen times rarer than SQLite's own; the log then holds at most
// about 16,000 frames (64 MiB of 4 KiB pages) where SQLite's holds 1,000.
constexpr std::size_t kCapTimesFrames = 16;
constexpr std::size_t kCatchUpsPerFrames = 4;

}  // namespace

struct WalCheckpointer::State : std::enable_shared_from_this<WalCheckpointer::State> {
  State(std::size_t frames_, Run run_)
      : frames(frames_), cap(frames_ * kCapTimesFrames), run(std::move(run_)) {}

  const std::size_t frames;
  const std::size_t cap;
  const Run run;
  std::atomic<std::size_t> next_inline{0};  // log length at which a commit may catch up again
  std::atomic<std::uint64_t> inline_done{0};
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
    if (log_frames < frames) {
      next_inline.store(0, std::memory_order_relaxed);  // the log restarted
      return;
    }
    if (log_frames >= cap) catch_up(db, name, log_frames);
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
    if (!next_inline.compare_exchange_strong(next, log_frames + std::max<std::size_t>(1, frames / kCatchUpsPerFrames))) return;
    if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) == SQLITE_OK) {
      inline_done.fetch_add(1);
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
        bool ran = false;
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
