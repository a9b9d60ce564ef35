#include "server/write_queue.h"

#include "common/propagate.h"
#include "common/runtime.h"
#include "common/worker_threads.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin::server {
namespace {

// One connection of the pool stays free of the workers.
std::size_t most_workers(const Pool& pool) {
  return std::max<std::size_t>(1, pool.options().max_connections - 1);
}

// What a change is answered whose writes the database threw away with the
// transaction when a later change of the same commit failed.
constexpr std::string_view kTransactionLost =
    "The transaction ended before its commit, with the changes written in it";

using Batch = std::vector<std::shared_ptr<QueuedWrite>>;

// The text the COMMIT of a transaction with a deferred foreign-key violation
// fails with.
std::string deferred_key_failure() { return deferred_foreign_key_error(); }

bool has_deferred_key_violation(Connection& conn) { return conn.deferred_foreign_key_violations() > 0; }

// The change's guard and change; what it threw counts as its failure too.
// True when it stands.
bool apply_change(Connection& conn, QueuedWrite& change) {
  try {
    change.apply(conn);
  } catch (...) {
    change.fail(std::current_exception());
  }
  return !change.failed();
}

// One change alone: an immediate transaction (none for lock_only) around its
// guard and change.
void write_alone(Connection& conn, QueuedWrite& change, std::vector<QueuedWrite*>& committed) {
  std::optional<Transaction> tx;
  if (change.form() == MutationForm::transaction) {
    auto begun = Transaction::begin(conn, TransactionForm::immediate);
    if (!begun) return change.fail(std::move(begun.error()));
    tx.emplace(std::move(*begun));
  }
  if (!apply_change(conn, change)) return;  // rolled back as `tx` goes
  if (tx) {
    if (auto done = tx->commit(); !done) return change.fail(std::move(done.error()));
  }
  committed.push_back(&change);
}

// Fails every change of `changes` with `text`.
void fail_all(std::span<QueuedWrite* const> changes, const std::string& text) {
  for (QueuedWrite* change : changes) change->fail(text);
}

// One change of a batch inside its own savepoint on the open transaction.
// True when it stands; false also when the transaction itself is gone.
bool write_in_savepoint(Connection& conn, Savepoints& savepoints, QueuedWrite& change) {
  assert(!conn.in_autocommit());
  if (auto saved = savepoints.open(); !saved) {
    change.fail(std::move(saved.error()));
    return false;
  }
  // A lock_only change has no transaction of its own to lose: what its
  // statements did before a failure stays, as it would outside one; but a
  // deferred key violation would have failed its statement there.
  bool undo = change.form() == MutationForm::transaction;
  bool stands = apply_change(conn, change);
  if (stands && has_deferred_key_violation(conn)) {
    change.fail(deferred_key_failure());
    stands = false;
    undo = true;
  }
  if (stands) {
    auto released = savepoints.release();
    if (released) return true;
    change.fail(std::move(released.error()));
    undo = true;
  }
  // A savepoint that can no longer be rolled back to means the transaction
  // went with it, which the caller finds out.
  if (undo) (void)savepoints.roll_back();
  (void)savepoints.release();
  return false;
}

// Several changes in one transaction, a savepoint each, in order. When the
// database ends the transaction early, the changes written in it fail and
// the rest go on in a new one.
void write_together(Connection& conn, std::span<const std::shared_ptr<QueuedWrite>> batch,
                    std::vector<QueuedWrite*>& committed) {
  std::vector<QueuedWrite*> written;
  written.reserve(batch.size());
  std::optional<Transaction> tx;
  Savepoints savepoints(conn);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    QueuedWrite& change = *batch[i];
    if (!tx) {
      auto begun = Transaction::begin(conn, TransactionForm::immediate);
      if (!begun) {
        // Each would have met the same BEGIN, after the same busy timeout.
        for (std::size_t j = i; j < batch.size(); ++j) batch[j]->fail(begun.error());
        return;
      }
      tx.emplace(std::move(*begun));
    }
    if (write_in_savepoint(conn, savepoints, change)) {
      written.push_back(&change);
    } else if (conn.in_autocommit()) {
      fail_all(written, std::string(kTransactionLost));
      written.clear();
      tx.reset();
    }
  }
  if (!tx) return;
  if (auto done = tx->commit(); !done) return fail_all(written, done.error());
  committed.insert(committed.end(), written.begin(), written.end());
}

// Reads the view of a committed change and lets its caller go on.
void read_view_of(QueuedWrite& change, Connection& conn) {
  try {
    change.read_view(conn);
  } catch (...) {
    change.fail(std::current_exception());
  }
  change.resume();
}

// The most views a worker reads under one read transaction: it bounds how
// long one reader stays in the log.
constexpr std::size_t kMaxViewsPerTurn = 16;

// A worker's read transaction, kept from one view to the next while it still
// shows the commit of the next view to read. Views read one after the other
// under it see one snapshot, and each finds the pages the ones before it read
// still in the connection's cache, which SQLite empties whenever a read
// transaction begins after another connection committed. None when it cannot
// begin: each view then reads in a transaction of its own.
struct Snapshot {
  // What the next view is read under, as the turn that took it decided.
  enum class Next { kept, renewed, none };

  std::optional<Transaction> held;
  std::uint64_t shows = 0;  // the writer's commits counted before it began
  std::size_t views = 0;    // read under it so far
  Next next = Next::none;

  bool keeps(std::uint64_t commit) const {
    return held.has_value() && commit <= shows && views < kMaxViewsPerTurn;
  }
};

// Begins a read transaction on `conn` into `held`, which stays empty when it
// cannot begin.
void hold_snapshot(Connection& conn, std::optional<Transaction>& held) {
  assert(!held);
  if (auto tx = Transaction::begin(conn, TransactionForm::read)) held.emplace(std::move(*tx));
}

// A mutex that knows which thread holds it, so that a function whose caller
// must hold it can check that it does.
class CheckedMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_ = std::this_thread::get_id();
  }
  void unlock() {
    owner_ = std::thread::id();
    mutex_.unlock();
  }
  // The calling thread holds the mutex. Read only by the holder (or by a
  // thread that does not hold it, which then sees another id), so a plain
  // field does.
  void assert_held() const { assert(owner_ == std::this_thread::get_id()); }

 private:
  std::mutex mutex_;
  std::thread::id owner_;
};

// One queue per writer lock and pool, served by workers: plain jobs on the
// database's worker threads (a worker that waited for the lock goes on on
// the blocking pool), each on a pooled connection of its own, at most one
// fewer than the pool has connections (one stays for everyone else). A
// worker, in turns, looks for work under the queue's mutex:
//   - changes wait, nobody writes, no more views wait than changes, and no
//     other worker that is still on wrote last (see next_turn): it becomes
//     the writer. It takes the lock (when the lock is not free, it gives its
//     connection back, waits, and goes on as a new job once the lock is its
//     own), takes what waits (at most kMaxChangesPerCommit), writes it (one
//     change: as it always ran; more: one transaction, a savepoint each),
//     frees the lock, announces the committed changes in commit order,
//     resumes the failed ones and those without a view, and queues the
//     views;
//   - else views wait: it takes the oldest and reads it, resuming its caller
//     as it is read. Views are so read in commit order by whichever workers
//     are free, and none waits behind a run of views another worker took
//     before it. A worker keeps its read transaction from one view to the
//     next while it shows the next one's commit (at most kMaxViewsPerTurn
//     views), so consecutive views share its pages;
//   - else it ends.
// So writing comes first (unless the views waiting outnumber the changes),
// one writer at a time, and whoever is on reads the views: a worker stays on
// while work keeps coming instead of a new job for each view, and the writer
// reads views itself when nothing waits to be written. A change that comes
// alone has its view read by the worker that wrote it, on the same
// connection: one request alone goes from the lock through its change and
// commit to its view on one thread, without a hop. A change costs a thread
// hop to start only when no worker is on; new workers are started beside the
// others only for views that the workers on cannot take at their next turns.
//
// Invariants (checked with assert where they could break):
//   - the fields below are read and written with `mutex_` held; the
//     functions named `*_locked` REQUIRE it;
//   - workers run on database worker threads or the blocking pool, never on
//     an io thread; `workers_` counts every worker started and not ended, so
//     it is at least 1 while any worker runs, and a change queued while it
//     is 0 starts one;
//   - at most one worker has the writer's turn (`writing_`), and it is
//     `writer_`; the turn goes from taking the batch to queueing its views;
//   - while a batch is written the writer lock is held and the worker holds
//     no read transaction; the connection is in autocommit when writing
//     begins, the batch holds 1 to kMaxChangesPerCommit changes;
//   - a committed change has not failed;
//   - every change queued is answered exactly once: when its batch is over
//     (failed, or without a view), when its view is read, or when the last
//     worker ends by an exception; a change taken from a queue is not
//     answered yet.
class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  explicit WriteQueue(AsyncMutex* write_lock) : write_lock_(write_lock) {}

  void submit(std::shared_ptr<QueuedWrite> change) {
    assert(!change->answered());
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(change));
      // A worker that is on takes it when it next looks for work.
      if (workers_ > 0) return;
      ++workers_;
    }
    start_worker();
  }

 private:
  enum class Turn { write, read, end };

  // A committed change whose view is not read yet, with the count of the
  // writer's commits up to its own.
  struct WaitingView {
    std::shared_ptr<QueuedWrite> change;
    std::uint64_t commit = 0;
  };

  // REQUIRES: a worker counted in workers_ for it. On a thread of the
  // database's own (see worker_threads.h): the writer starts workers for its
  // views, and must not wait for the blocking pool's threads to wake one
  // another.
  void start_worker() {
    database_workers().run([self = shared_from_this()] { self->work(std::nullopt); });
  }

  // A worker. `hold` is the lock when an earlier turn of this worker waited
  // for it; the writer's turn is then this worker's.
  void work(std::optional<AsyncMutexGuard> hold) {
    assert(!runtime().io().get_executor().running_in_this_thread());
    std::optional<PooledConnection> conn;
    Snapshot snapshot;
    bool writer = hold.has_value();
    const std::uint64_t me = join(writer);
    try {
      for (;;) {
        if (!hold) {
          std::shared_ptr<QueuedWrite> view;
          const Turn turn = next_turn(view, snapshot, me);
          if (turn == Turn::end) return;
          if (turn == Turn::read) {
            read_view(*view, conn, snapshot);
            continue;
          }
          snapshot.held.reset();  // a write begins on no snapshot of its own
          writer = true;
          hold = write_lock_->try_lock();
          if (!hold) {
            wait_for_lock(conn);
            return;
          }
        }
        write_turn(std::move(*hold), conn, snapshot, me);
        writer = false;
        hold.reset();
      }
    } catch (...) {
      tavolin::detail::log_task_failure(std::current_exception());
      end_by(std::current_exception(), writer, me);
    }
  }

  // The writer's turn found the lock taken: the worker gives its connection
  // back and goes on as a new job, the writer still, once the lock is its own.
  void wait_for_lock(std::optional<PooledConnection>& conn) {
    conn.reset();  // a writer waits holding no connection
    write_lock_->async_lock(
        runtime().blocking_pool().get_executor(),
        [self = shared_from_this()](AsyncMutexGuard granted) { self->work(std::move(granted)); });
  }

  // REQUIRES: this worker has the writer's turn and `hold` is the lock.
  // Writes what waits, or ends the turn when nothing does.
  void write_turn(AsyncMutexGuard hold, std::optional<PooledConnection>& conn,
                  [[maybe_unused]] const Snapshot& snapshot, std::uint64_t me) {
    assert(hold);
    assert(!snapshot.held);
    Batch batch = take(me);
    if (!batch.empty()) return write_batch(std::move(hold), batch, conn);
    hold.release();
    std::lock_guard lock(mutex_);
    writing_ = false;
  }

  // A worker's number; one that comes with the lock is the writer from now on.
  std::uint64_t join(bool writer) {
    std::lock_guard lock(mutex_);
    assert(workers_ > 0);
    const std::uint64_t me = ++joined_;
    if (writer) {
      assert(writing_);
      writer_ = me;
    }
    return me;
  }

  // Writing comes first, unless more views wait than changes: a change
  // written now would have its view read only after all of those anyway, so
  // the changes gather into one larger commit meanwhile, and the time of the
  // commits saved goes to reading. Else the oldest view waiting, so that
  // views are read in commit order across the workers, each caller's as
  // soon as a worker is free.
  //
  // The worker that wrote last writes next while it stays on, so that one
  // connection does the writing: SQLite empties a connection's page cache
  // whenever another connection committed since its last transaction, so a
  // writer that changed connection would read the pages it writes afresh,
  // on the writer's turn that every change waits for. Changes that come
  // while it reads a view wait for it, and gather meanwhile.
  Turn next_turn(std::shared_ptr<QueuedWrite>& view, Snapshot& snapshot, std::uint64_t me) {
    std::lock_guard lock(mutex_);
    if (!writing_ && (writer_ == 0 || writer_ == me) && !waiting_.empty() &&
        waiting_.size() >= views_.size()) {
      writing_ = true;
      writer_ = me;
      return Turn::write;
    }
    if (!views_.empty()) {
      take_view_locked(view, snapshot);
      return Turn::read;
    }
    // Nothing waits that this worker could take; the next change may go to
    // any worker.
    if (writer_ == me) writer_ = 0;
    assert(workers_ > 0);
    --workers_;
    return Turn::end;
  }

  // REQUIRES: mutex_ held, a view waiting. Takes the oldest view; the worker
  // keeps its snapshot for it when the snapshot shows the view's commit, else
  // begins one for it when more views wait behind it that the new one may
  // serve too.
  void take_view_locked(std::shared_ptr<QueuedWrite>& view, Snapshot& snapshot) {
    mutex_.assert_held();
    assert(!views_.empty());
    WaitingView next = std::move(views_.front());
    views_.pop_front();
    assert(!next.change->answered());
    view = std::move(next.change);
    if (snapshot.keeps(next.commit)) {
      snapshot.next = Snapshot::Next::kept;
    } else {
      // Counted here, so that every commit it counts is over before it begins.
      snapshot.shows = commits_;
      snapshot.views = 0;
      snapshot.next = views_.empty() ? Snapshot::Next::none : Snapshot::Next::renewed;
    }
  }

  // REQUIRES: this worker has the writer's turn.
  Batch take([[maybe_unused]] std::uint64_t me) {
    std::lock_guard lock(mutex_);
    assert(writing_ && writer_ == me);
    const std::size_t count = std::min(waiting_.size(), kMaxChangesPerCommit);
    Batch batch(std::make_move_iterator(waiting_.begin()),
                std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(count)));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    return batch;
  }

  // A worker ends by an exception (`writer`: in the writer's turn). The
  // others go on; when it was the last, what waits for it is failed rather
  // than left waiting for a worker that is gone.
  void end_by(std::exception_ptr error, bool writer, std::uint64_t me) {
    std::deque<std::shared_ptr<QueuedWrite>> waiting;
    std::deque<WaitingView> views;
    {
      std::lock_guard lock(mutex_);
      if (writer) writing_ = false;
      if (writer_ == me) writer_ = 0;
      assert(workers_ > 0);
      if (--workers_ == 0) {
        waiting.swap(waiting_);
        views.swap(views_);
      }
    }
    for (auto& change : waiting) {
      change->fail(error);
      change->resume();
    }
    for (auto& view : views) {
      view.change->fail(error);
      view.change->resume();
    }
  }

  // Reads a committed change's view on the worker's connection (taken when
  // empty), under the worker's snapshot as next_turn left it, and lets its
  // caller go on. A view that fails or throws fails alone; what the worker
  // itself throws fails the view too, and ends the worker.
  static void read_view(QueuedWrite& view, std::optional<PooledConnection>& conn, Snapshot& snapshot) {
    try {
      if (!conn) {
        auto taken = view.pool()->acquire();
        if (!taken) {
          view.view_unreadable(taken.error());
          view.resume();
          return;
        }
        conn.emplace(std::move(*taken));
      }
      if (snapshot.next != Snapshot::Next::kept) {
        snapshot.held.reset();
        if (snapshot.next == Snapshot::Next::renewed) hold_snapshot(**conn, snapshot.held);
      }
      ++snapshot.views;
      read_view_of(view, **conn);
      assert(view.answered());
    } catch (...) {
      snapshot.held.reset();
      view.fail(std::current_exception());
      view.resume();
      throw;
    }
  }

  // REQUIRES: the writer's turn, `hold` the lock. Writes `batch` on `conn`
  // (taken when empty), frees the lock, announces, resumes what has no view
  // to read and queues the views; then the turn is over.
  void write_batch(AsyncMutexGuard hold, const Batch& batch, std::optional<PooledConnection>& conn) {
    assert(hold);
    assert(!batch.empty() && batch.size() <= kMaxChangesPerCommit);
    std::vector<QueuedWrite*> committed = write_on_connection(batch, conn);
    hold.release();

    // Still the writer's turn, so that events keep commit order.
    for (QueuedWrite* change : committed) {
      assert(!change->failed());
      change->announce();
    }
    bool viewed = false;
    for (auto& change : batch) {
      assert(!change->answered());
      if (!change->failed() && change->has_view()) {
        viewed = true;
      } else {
        change->resume();
      }
    }
    const std::size_t started = end_write_turn(batch, viewed);
    for (std::size_t i = 0; i < started; ++i) start_worker();
  }

  // The batch written on `conn` (taken when empty): the changes that stand
  // committed, in commit order. What fails is failed on its change.
  static std::vector<QueuedWrite*> write_on_connection(const Batch& batch,
                                                       std::optional<PooledConnection>& conn) {
    const std::shared_ptr<Pool>& pool = batch.front()->pool();
    std::vector<QueuedWrite*> committed;
    committed.reserve(batch.size());
    try {
      if (!pool) {
        for (auto& change : batch) change->fail(std::string(kPoolNotInitialised));
      } else if (!conn) {
        auto taken = pool->acquire();
        if (taken) {
          conn.emplace(std::move(*taken));
        } else {
          for (auto& change : batch) change->fail(taken.error());
        }
      }
      if (conn) {
        assert((*conn)->in_autocommit());
        if (batch.size() == 1) {
          write_alone(**conn, *batch.front(), committed);
        } else {
          write_together(**conn, batch, committed);
        }
      }
    } catch (...) {
      // Nothing of it was committed: the transaction went with the stack.
      committed.clear();
      for (auto& change : batch) {
        if (!change->failed()) change->fail(std::current_exception());
      }
    }
    return committed;
  }

  // Ends the writer's turn: counts the commit and queues the views of the
  // batch's changes that stand. The workers to start for them (already
  // counted): only for the views beyond what the next turns of the workers on
  // take (this one writes next when changes wait).
  std::size_t end_write_turn(const Batch& batch, bool viewed) {
    std::lock_guard lock(mutex_);
    assert(writing_);
    writing_ = false;
    ++commits_;
    if (!viewed) return 0;
    for (auto& change : batch) {
      if (!change->failed() && change->has_view()) views_.push_back(WaitingView{change, commits_});
    }
    const std::shared_ptr<Pool>& pool = batch.front()->pool();
    assert(workers_ > 0);
    const std::size_t readers = waiting_.empty() ? workers_ : workers_ - 1;
    const std::size_t most = pool ? most_workers(*pool) : 1;
    std::size_t started = 0;
    while (views_.size() > readers + started && workers_ < most) {
      ++workers_;
      ++started;
    }
    return started;
  }

  AsyncMutex* write_lock_;
  CheckedMutex mutex_;
  std::deque<std::shared_ptr<QueuedWrite>> waiting_;
  bool writing_ = false;           // some worker has the writer's turn
  std::deque<WaitingView> views_;  // in commit order
  std::uint64_t commits_ = 0;      // the writer's turns that wrote, counted as they end
  std::size_t workers_ = 0;        // started and not ended
  std::uint64_t joined_ = 0;       // workers numbered so far
  std::uint64_t writer_ = 0;       // the worker that writes while it stays on; 0: any
};

// The queue of a writer lock and pool, made on first use. An entry lives as
// long as its pool; the registry keeps no pool alive.
std::shared_ptr<WriteQueue> find_write_queue(AsyncMutex* write_lock, const std::shared_ptr<Pool>& pool) {
  struct Entry {
    AsyncMutex* write_lock;
    const Pool* key;
    std::weak_ptr<Pool> pool;
    std::shared_ptr<WriteQueue> queue;
  };
  static std::mutex mutex;
  static auto* entries = new std::vector<Entry>();  // never destroyed: detached writers may outlive exit
  std::lock_guard lock(mutex);
  for (const Entry& entry : *entries) {
    if (entry.write_lock == write_lock && entry.key == pool.get() && !entry.pool.expired()) {
      return entry.queue;
    }
  }
  std::erase_if(*entries, [](const Entry& entry) { return entry.pool.expired(); });
  auto queue = std::make_shared<WriteQueue>(write_lock);
  entries->push_back(Entry{write_lock, pool.get(), pool, queue});
  return queue;
}

// find_write_queue, remembered per thread for the last lock and pool asked
// for: every request asks, and the registry's mutex is the process's.
std::shared_ptr<WriteQueue> write_queue(AsyncMutex* write_lock, const std::shared_ptr<Pool>& pool) {
  struct Last {
    AsyncMutex* write_lock = nullptr;
    const Pool* key = nullptr;
    std::weak_ptr<Pool> pool;
    std::weak_ptr<WriteQueue> queue;
  };
  thread_local Last last;
  if (last.write_lock == write_lock && last.key == pool.get() && !last.pool.expired()) {
    if (auto queue = last.queue.lock()) return queue;
  }
  auto queue = find_write_queue(write_lock, pool);
  last = Last{write_lock, pool.get(), pool, queue};
  return queue;
}

}  // namespace

void QueuedWrite::resume() {
  if (!resume_) return;
  auto resume = std::move(resume_);
  resume_ = nullptr;
  answered_ = true;
  resume();
}

void submit_write(AsyncMutex* write_lock, std::shared_ptr<QueuedWrite> write) {
  write_queue(write_lock, write->pool())->submit(std::move(write));
}

}  // namespace tavolin::server
