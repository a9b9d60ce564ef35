#include "common/checkpoint.h"

#include "common/log.h"
#include "common/process_threads.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tavolin {

namespace {

constexpr std::string_view kCheckpointLog = "tavolin_epos_lib::db";

// How long a due checkpoint waits for a connection the pool can spare before
// it waits in line for one like any other caller.
constexpr auto kSpareWait = std::chrono::milliseconds(200);
// How often a due checkpoint looks again when no connection came free.
constexpr auto kRetry = std::chrono::milliseconds(5);
// A pause of the writes this long has the thread copy what is left of a log
// past the threshold, so that the next write restarts it: a till's writes
// come with gaps, and a short log is cheaper to read.
constexpr auto kQuiet = std::chrono::milliseconds(100);

// The thread runs again once this share of the threshold is left to copy.
constexpr std::size_t kPassesPerThreshold = 4;

// The log restarts from its beginning only at a write that begins with all of
// it copied and no reader left in it, which a checkpoint running beside a
// steady stream of commits never leaves behind: the readers of the views are
// always somewhere in the log. So once the log is `kCapTimesFrames` times the
// threshold, a commit catches up itself, right after it and before its writer
// lets the next change in: a RESTART checkpoint copies the frames the
// thread's last pass left (its cost is mostly the two syncs), then waits for
// the readers still in the log, which take well under a millisecond, and for
// none that begin after (they find the log all copied and read the database
// file alone). The next write then restarts the log.
//
// That stall costs the syncs of the pages copied since the last pass, which
// syncs the database file after its own copy (see Pool::checkpoint): a few
// milliseconds, whatever the cap. Unsynced, the copies of every pass since
// the last restart would all be synced in the stall, 10 to 40 ms growing with
// the file. The cap sets only the stall's frequency: sixty-four times makes
// it one stall per 64,000 frames (one to two seconds of 32 devices opening
// tabs as fast as they can), at the price of a log of up to 256 MiB of 4 KiB
// pages under such load; a till's writes come with pauses, which restart it
// long before (see `kQuiet`).
//
// A pass that copies or syncs for long (a slow disk, a large backlog) holds
// the catch-up back only until the log has grown this many thresholds past
// where it was due. The commit that finds it so waits for the pass to end and
// then catches up: a stall in the writer's turn, as SQLite's own checkpoint
// would make at every threshold, that keeps the log bounded however long a
// pass takes.
constexpr std::size_t kPassOverrun = 4;

// SQLite's own busy handler sleeps in steps of 1 to 100 ms, far longer than a
// reader stays. A catch-up waits in these steps instead, this long in all:
// a reader that stays longer (a statement left open) is not waited for, the
// catch-up gives up and the commit tries again a whole threshold later.
constexpr auto kReaderWait = std::chrono::milliseconds(2);
constexpr int kYieldsBeforeSleeping = 16;
constexpr auto kSleepStep = std::chrono::microseconds(20);

// What a catch-up came to.
enum class CatchUp {
  restarted,  // all copied and no reader in the log: the next write restarts it
  collided,   // another checkpoint was under way: nothing done, try at the next commit
  gave_up,    // a reader or writer stayed, or the database failed
};

// One step of a short wait in the committing thread: the test's pause when
// given, else a yield, then small sleeps once yielding has not sufficed.
void wait_a_step(const WalCheckpointer::Pause& pause, int tries) {
  if (pause) {
    pause();
  } else if (tries < kYieldsBeforeSleeping) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(kSleepStep);
  }
}

struct ReaderWait {
  const WalCheckpointer::Pause* pause;
  std::chrono::steady_clock::duration waited{};
  bool waited_at_all = false;
};

// The busy handler of a catch-up. It counts only the time it spends itself, so
// that the copy and syncs between two waits take nothing from the bound.
int wait_for_readers(void* arg, int tries) {
  auto& wait = *static_cast<ReaderWait*>(arg);
  wait.waited_at_all = true;
  if (wait.waited >= kReaderWait) return 0;
  const auto start = std::chrono::steady_clock::now();
  wait_a_step(*wait.pause, tries);
  wait.waited += std::chrono::steady_clock::now() - start;
  return 1;
}

// The connection's busy timeout, as PRAGMA busy_timeout reads it; none when
// it cannot be read.
std::optional<int> busy_timeout_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<int> ms;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    ms = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return ms;
}

}  // namespace

struct WalCheckpointer::State : std::enable_shared_from_this<WalCheckpointer::State> {
  State(std::size_t frames_, Run run_, Pause pause_)
      : frames(frames_),
        cap(frames_ * WalCheckpointer::kCapTimesFrames),
        run(std::move(run_)),
        pause(std::move(pause_)),
        next_catch_up(cap) {}

  const std::size_t frames;
  const std::size_t cap;
  const Run run;
  const Pause pause;
  std::atomic<std::size_t> next_catch_up;  // log length at which a commit catches up
  std::atomic<bool> catching_up{false};    // a commit is catching up now
  std::atomic<std::uint64_t> inline_done{0};
  std::atomic<std::size_t> copied{0};     // frames of the log copied, as last known
  std::atomic<std::size_t> last_log{0};   // the log's length at the last commit
  std::atomic<std::uint64_t> commits{0};  // reported so far
  std::atomic<bool> sleeping{false};      // the thread waits with nothing left to copy
  std::atomic<bool> due{false};           // set by a commit, cleared when a run starts
  std::atomic<bool> wants_connection{false};
  std::atomic<bool> passing{false};  // a pass of the thread copies or syncs now
  std::atomic<std::uint64_t> done{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;

  // On the committing thread, right after its commit: a flag and a wake-up;
  // past the cap, the catch-up described above `kReaderWait`.
  void reported(sqlite3* db, const char* name, int reported_frames) {
    if (reported_frames < 0) return;
    const auto log_frames = static_cast<std::size_t>(reported_frames);
    // Ordered with the thread's look at the log before it sleeps: either it
    // sees this length or this sees it asleep.
    last_log.store(log_frames);
    commits.fetch_add(1, std::memory_order_relaxed);
    if (log_frames >= frames && sleeping.load() && sleeping.exchange(false)) {
      std::lock_guard lock(mutex);
      wake.notify_one();
    }
    std::size_t known = copied.load(std::memory_order_relaxed);
    if (log_frames < known) {  // the log restarted
      copied.store(0, std::memory_order_relaxed);
      known = 0;
    }
    if (log_frames < frames) {
      next_catch_up.store(cap, std::memory_order_relaxed);
      return;
    }
    if (log_frames >= next_catch_up.load(std::memory_order_relaxed)) {
      // Another commit catching up, or a pass of the thread under way: the
      // next commit tries, and a pass asked for now would only meet it. A
      // pass syncs the database file after its copy; a catch-up beside that
      // sync would wait for it inside the writer's turn.
      if (passing.load()) {
        if (log_frames < next_catch_up.load(std::memory_order_relaxed) + kPassOverrun * frames) return;
        wait_for_pass();
      }
      if (catching_up.exchange(true)) return;
      const CatchUp outcome = catch_up(db, name, log_frames);
      catching_up.store(false);
      if (outcome != CatchUp::gave_up) return;
    }
    if (log_frames - std::min(known, log_frames) < std::max<std::size_t>(1, frames / kPassesPerThreshold)) {
      return;
    }
    if (due.exchange(true)) return;
    std::lock_guard lock(mutex);
    if (stop) return;
    if (!thread.joinable()) {
      // Inside SQLite's commit hook nothing may escape; without a thread to
      // be had now, a later commit asks again and the catch-up bounds the log.
      try {
        thread = std::thread([self = shared_from_this()] { self->serve(); });
      } catch (const std::system_error&) {
        due.store(false);
        return;
      }
    }
    wake.notify_one();
  }

  // On the committing thread: until the thread's pass has copied and synced.
  void wait_for_pass() const {
    for (int tries = 0; passing.load(); ++tries) wait_a_step(pause, tries);
  }

  CatchUp catch_up(sqlite3* db, const char* name, std::size_t log_frames) {
    // The wait is this catch-up's own; the connection's is put back after.
    const std::optional<int> timeout = busy_timeout_of(db);
    if (!timeout) {
      next_catch_up.store(log_frames + frames, std::memory_order_relaxed);
      return CatchUp::gave_up;
    }
    ReaderWait wait{&pause};
    sqlite3_busy_handler(db, wait_for_readers, &wait);
    int log_now = 0;
    int copied_now = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, &log_now, &copied_now);
    sqlite3_busy_timeout(db, *timeout);
    if (copied_now > 0) copied.store(static_cast<std::size_t>(copied_now), std::memory_order_relaxed);
    // Busy without a wait: the thread's pass holds the checkpoint's lock,
    // which SQLite never waits for.
    if (rc == SQLITE_BUSY && !wait.waited_at_all) return CatchUp::collided;
    inline_done.fetch_add(1);
    if (rc == SQLITE_OK) {
      // Should the next write still not restart the log, after a quarter
      // threshold more.
      next_catch_up.store(log_frames + std::max<std::size_t>(1, frames / kPassesPerThreshold),
                          std::memory_order_relaxed);
      return CatchUp::restarted;
    }
    if (rc != SQLITE_BUSY) {
      log_warn(kCheckpointLog, "Checkpoint of the write-ahead log failed: {}", sqlite3_errmsg(db));
    }
    next_catch_up.store(log_frames + frames, std::memory_order_relaxed);
    return CatchUp::gave_up;
  }

  // Some of a log past the threshold is left to copy.
  bool left_to_copy() const {
    const std::size_t log_frames = last_log.load();
    return log_frames >= frames && log_frames > copied.load(std::memory_order_relaxed);
  }

  // Waits for a pass asked for, or for a pause of the writes while some of a
  // log past the threshold is left to copy; false when the checkpointer stops.
  bool wait_for_work(std::unique_lock<std::mutex>& lock) {
    const auto asked = [&] { return stop || due.load(); };
    for (;;) {
      if (stop) return false;
      if (due.load()) return true;
      sleeping.store(true);
      if (!left_to_copy()) {
        // Until a pass is asked for or a commit leaves a long log uncopied.
        wake.wait(lock, [&] { return asked() || !sleeping.load(); });
        sleeping.store(false);
        continue;
      }
      sleeping.store(false);
      const std::uint64_t seen = commits.load(std::memory_order_relaxed);
      if (!wake.wait_for(lock, kQuiet, asked) && commits.load(std::memory_order_relaxed) == seen &&
          left_to_copy()) {
        return true;
      }
    }
  }

  void serve() {
    const std::function<void()> mark_copying = [this] { passing.store(true); };
    std::unique_lock lock(mutex);
    for (;;) {
      if (!wait_for_work(lock)) return;
      due.store(false);
      const auto since = std::chrono::steady_clock::now();
      for (;;) {
        const bool may_wait = std::chrono::steady_clock::now() - since >= kSpareWait;
        wants_connection.store(!may_wait);
        lock.unlock();
        std::optional<std::size_t> ran;
        bool failed = false;
        try {
          ran = run(may_wait, mark_copying);
        } catch (const std::exception& e) {
          // Tried: the next commit past the threshold asks again.
          log_warn(kCheckpointLog, "Checkpoint of the write-ahead log failed: {}", e.what());
          failed = true;
        }
        passing.store(false);
        lock.lock();
        wants_connection.store(false);
        if (failed) break;
        if (ran) {
          if (*ran > 0) copied.store(*ran, std::memory_order_relaxed);
          // A commit catches up next, which a pass asked for during this one
          // would only meet.
          if (last_log.load(std::memory_order_relaxed) >= next_catch_up.load(std::memory_order_relaxed)) {
            due.store(false);
          }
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

std::vector<LogStretch> log_read_ahead(std::int64_t log_frames, std::int64_t copied, std::int64_t page_size,
                                       std::size_t frames) {
  if (log_frames < 0 || page_size <= 0 || frames == 0) return {};
  constexpr std::int64_t kLogHeaderBytes = 32;
  constexpr std::int64_t kFrameHeaderBytes = 24;
  const std::int64_t frame_bytes = kFrameHeaderBytes + page_size;
  const auto threshold = static_cast<std::int64_t>(frames);
  const std::int64_t window = kReadAheadThresholds * threshold * frame_bytes;
  std::vector<LogStretch> stretches{{kLogHeaderBytes + log_frames * frame_bytes, window}};
  const std::int64_t cap = threshold * static_cast<std::int64_t>(WalCheckpointer::kCapTimesFrames);
  if (copied >= log_frames || log_frames + kReadAheadThresholds * threshold >= cap) {
    stretches.push_back({0, window});
  }
  return stretches;
}

namespace {

// Ends the state's thread and waits for it, unless called on it.
void end_thread(WalCheckpointer::State& state) {
  std::thread thread;
  {
    std::lock_guard lock(state.mutex);
    state.stop = true;
    thread = std::move(state.thread);
  }
  state.wake.notify_all();
  if (!thread.joinable()) return;
  // The pool's last owner may let go on the checkpointer's own thread, at the
  // end of a checkpoint: that thread ends by itself, holding the state.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

// The checkpointers alive, so that the process's end stops their threads
// too: the pools that own them are never destroyed.
struct LiveCheckpointers {
  std::mutex mutex;
  std::vector<std::weak_ptr<WalCheckpointer::State>> states;

  void add(const std::shared_ptr<WalCheckpointer::State>& state) {
    std::lock_guard lock(mutex);
    std::erase_if(states, [](const auto& weak) { return weak.expired(); });
    states.push_back(state);
  }

  void end_all() {
    std::vector<std::weak_ptr<WalCheckpointer::State>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(states);
    }
    for (const auto& weak : taken) {
      if (auto state = weak.lock()) end_thread(*state);
    }
  }
};

LiveCheckpointers& live_checkpointers() {
  static auto* live = [] {
    auto* made = new LiveCheckpointers();
    enrol_process_threads("log checkpointer", {}, [made] { made->end_all(); });
    return made;
  }();
  return *live;
}

}  // namespace

WalCheckpointer::WalCheckpointer(std::size_t frames, Run run, Pause pause)
    : state_(std::make_shared<State>(frames, std::move(run), std::move(pause))) {
  live_checkpointers().add(state_);
}

WalCheckpointer::~WalCheckpointer() { end_thread(*state_); }

void WalCheckpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, on_commit, state_.get()); }

void WalCheckpointer::connection_freed() {
  if (state_->wants_connection.load(std::memory_order_relaxed)) state_->wake.notify_one();
}

std::uint64_t WalCheckpointer::checkpoints() const { return state_->done.load(); }

std::uint64_t WalCheckpointer::catch_ups() const { return state_->inline_done.load(); }

}  // namespace tavolin
