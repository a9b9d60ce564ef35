#include "server/routes/mutations.h"

#include "common/async_completion.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/worker_threads.h"
#include "server/events.h"
#include "server/routes/tab_dto.h"
#include "common/propagate.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kTabStatusSql = "SELECT status FROM tabs WHERE id = ?";
constexpr std::string_view kBillStatusSql = "SELECT status FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kKitchenBusySql =
    "SELECT COUNT(*) FROM kitchen_requests WHERE tab_id = ? AND status = 'Processing'";
constexpr std::string_view kItemBillSql =
    "SELECT bill_id FROM tab_items WHERE id = ? AND tab_id = ? AND is_deleted = 0";

constexpr std::string_view kOpen = "Open";

// The status column of a row; a value that is not text counts as not open.
bool status_is_open(const Row& row) {
  auto status = row.get_text(0);
  return status && *status == kOpen;
}

std::unexpected<Failure> database(std::string text) {
  return std::unexpected(Failure::database(std::move(text), FailurePolicy::mapped));
}

std::unexpected<Failure> refusal(unsigned status, std::string_view text) {
  return std::unexpected(Failure::refusal(status, std::string(text)));
}

// The tab's status as committed: none when there is no such tab.
std::expected<std::optional<bool>, std::string> tab_is_open(Connection& conn,
                                                            std::string_view tab_id) {
  auto row = conn.query_optional(kTabStatusSql, {std::string(tab_id)});
  RETURN_IF_ERROR(row);
  if (!*row) return std::optional<bool>{};
  return std::optional<bool>{status_is_open(**row)};
}

std::expected<void, Failure> ensure_tab_still_open(Connection& conn, std::string_view tab_id) {
  auto open = tab_is_open(conn, tab_id);
  if (!open) return std::unexpected(Failure::database(std::move(open.error()), FailurePolicy::verbatim));
  if (!open->has_value()) return refusal(404, "Not found");
  if (!**open) return refusal(409, "This tab has been closed on another device.");
  return {};
}

}  // namespace

std::expected<void, Failure> ensure_tab_open(Connection& conn, std::string_view tab_id) {
  auto row = conn.query_optional(kTabStatusSql, {std::string(tab_id)});
  if (!row) return database(std::move(row.error()));
  return tab_open_answer(*row);
}

std::expected<void, Failure> tab_open_answer(const std::optional<Row>& tab) {
  if (!tab) return refusal(404, "Not found: tab");
  if (!status_is_open(*tab)) return refusal(409, "Conflict: this tab has been closed on another device");
  return {};
}

std::expected<void, Failure> ensure_bill_open(Connection& conn, std::string_view tab_id,
                                              std::string_view bill_id) {
  auto row = conn.query_optional(kBillStatusSql, {std::string(bill_id), std::string(tab_id)});
  if (!row) return database(std::move(row.error()));
  if (!*row) return refusal(404, "Not found: bill on this tab");
  if (!status_is_open(**row)) return refusal(409, "Conflict: this bill is already paid");
  return {};
}

std::expected<void, Failure> ensure_item_editable(Connection& conn, std::string_view tab_id,
                                                  std::string_view item_id) {
  auto busy = conn.query_optional(kKitchenBusySql, {std::string(tab_id)});
  if (!busy) return database(std::move(busy.error()));
  if (*busy) {
    auto count = (*busy)->get_int(0);
    if (!count) return database(std::move(count.error()));
    if (*count > 0) {
      return refusal(409, "Conflict: kitchen delivery is in progress; wait before editing items");
    }
  }
  auto item = conn.query_optional(kItemBillSql, {std::string(item_id), std::string(tab_id)});
  if (!item) return database(std::move(item.error()));
  if (!*item) return refusal(404, "Not found: item on this tab");
  if ((*item)->is_null(std::size_t{0})) return {};
  auto bill_id = (*item)->get_text(0);
  if (!bill_id) return database(std::move(bill_id.error()));
  return ensure_bill_open(conn, tab_id, *bill_id);
}

std::expected<void, Failure> check_guard(Connection& conn, const Guard& guard) {
  if (guard.tab == TabCheck::open) {
    if (auto open = ensure_tab_open(conn, guard.tab_id); !open) return open;
  } else if (guard.tab == TabCheck::committed) {
    if (auto open = ensure_tab_still_open(conn, guard.tab_id); !open) return open;
  }
  if (guard.bill_id) {
    if (auto open = ensure_bill_open(conn, guard.tab_id, *guard.bill_id); !open) return open;
  }
  for (const std::string& item_id : guard.item_ids) {
    if (auto editable = ensure_item_editable(conn, guard.tab_id, item_id); !editable) return editable;
  }
  return {};
}

// ---- The writer ------------------------------------------------------------------
//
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
// connection: one request alone goes from the lock
// through its change and commit to its view on one thread, without a hop.
// A change costs a thread hop to start only when no worker is on; new
// workers are started beside the others only for views that the workers on
// cannot take at their next turns.

namespace detail {
namespace {

// One connection of the pool stays free of the workers.
std::size_t most_workers(const Pool& pool) {
  return std::max<std::size_t>(1, pool.options().max_connections - 1);
}

constexpr std::string_view kSavepointSql = "SAVEPOINT mutation";
constexpr std::string_view kReleaseSql = "RELEASE mutation";
constexpr std::string_view kRollbackToSql = "ROLLBACK TO mutation";
// What a change is answered whose writes the database threw away with the
// transaction when a later change of the same commit failed.
constexpr std::string_view kTransactionLost =
    "The transaction ended before its commit, with the changes written in it";

using Batch = std::vector<std::shared_ptr<QueuedChange>>;

// The text the COMMIT of a transaction with a deferred foreign-key violation
// fails with.
std::string deferred_key_failure() {
  return deferred_foreign_key_error();
}

bool has_deferred_key_violation(Connection& conn) { return conn.deferred_foreign_key_violations() > 0; }

// The change's guard and change; what it threw counts as its failure too.
// True when it stands.
bool apply_change(Connection& conn, QueuedChange& change) {
  try {
    auto applied = change.apply(conn);
    if (!applied) change.fail(std::move(applied.error()));
  } catch (...) {
    change.fail(std::current_exception());
  }
  return !change.failed();
}

// One change alone: BEGIN (not for lock_only), guard, change, COMMIT.
void write_alone(Connection& conn, QueuedChange& change, std::vector<QueuedChange*>& committed) {
  std::optional<Transaction> tx;
  if (change.form() == MutationForm::transaction) {
    auto begun = Transaction::begin(conn);
    if (!begun) return change.fail(Failure::database(std::move(begun.error())));
    tx.emplace(std::move(*begun));
  }
  if (!apply_change(conn, change)) return;  // rolled back as `tx` goes
  if (tx) {
    if (auto done = tx->commit(); !done) return change.fail(Failure::database(std::move(done.error())));
  }
  committed.push_back(&change);
}

// Fails every change of `changes` with `text`.
void fail_all(std::span<QueuedChange* const> changes, const std::string& text) {
  for (QueuedChange* change : changes) change->fail(Failure::database(text));
}

// The statements of the changes' savepoints, prepared when first run and
// kept for the rest of the batch.
class Savepoints {
 public:
  explicit Savepoints(Connection& conn) : conn_(conn) {}

  std::expected<void, std::string> open() { return run(open_, kSavepointSql); }
  std::expected<void, std::string> release() { return run(release_, kReleaseSql); }
  std::expected<void, std::string> roll_back() { return run(roll_back_, kRollbackToSql); }

 private:
  std::expected<void, std::string> run(std::optional<Statement>& held, std::string_view sql) {
    if (!held) {
      auto prepared = conn_.prepare(sql);
      RETURN_IF_ERROR(prepared);
      held.emplace(std::move(*prepared));
    }
    auto done = held->step();
    held->reset();
    RETURN_IF_ERROR(done);
    return {};
  }

  Connection& conn_;
  std::optional<Statement> open_;
  std::optional<Statement> release_;
  std::optional<Statement> roll_back_;
};

// One change of a batch inside its own savepoint on the open transaction.
// True when it stands; false also when the transaction itself is gone.
bool write_in_savepoint(Connection& conn, Savepoints& savepoints, QueuedChange& change) {
  if (auto saved = savepoints.open(); !saved) {
    change.fail(Failure::database(std::move(saved.error())));
    return false;
  }
  // A lock_only change has no transaction of its own to lose: what its
  // statements did before a failure stays, as it would outside one; but a
  // deferred key violation would have failed its statement there.
  bool undo = change.form() == MutationForm::transaction;
  bool stands = apply_change(conn, change);
  if (stands && has_deferred_key_violation(conn)) {
    change.fail(Failure::database(deferred_key_failure()));
    stands = false;
    undo = true;
  }
  if (stands) {
    auto released = savepoints.release();
    if (released) return true;
    change.fail(Failure::database(std::move(released.error())));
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
void write_together(Connection& conn, std::span<const std::shared_ptr<QueuedChange>> batch,
                    std::vector<QueuedChange*>& committed) {
  std::vector<QueuedChange*> written;
  written.reserve(batch.size());
  std::optional<Transaction> tx;
  Savepoints savepoints(conn);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    QueuedChange& change = *batch[i];
    if (!tx) {
      auto begun = Transaction::begin(conn);
      if (!begun) {
        // Each would have met the same BEGIN, after the same busy timeout.
        for (std::size_t j = i; j < batch.size(); ++j) batch[j]->fail(Failure::database(begun.error()));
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
void read_view_of(QueuedChange& change, Connection& conn) {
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

// A statement that reads the database and always gives a row.
constexpr std::string_view kSnapshotSql = "SELECT max(rowid) FROM sqlite_schema";

// Opens a read transaction on `conn` that lasts while the statement lives:
// in autocommit a statement not done keeps it (as a tab view keeps its own).
// Views read one after the other under it see one snapshot, and each finds
// the pages the ones before it read still in the connection's cache, which
// SQLite empties whenever a read transaction begins after another
// connection committed. None when the statement fails: each view then reads
// in a transaction of its own.
std::optional<Statement> hold_snapshot(Connection& conn) {
  auto stmt = conn.prepare(kSnapshotSql);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return std::move(*stmt);
}

// A worker's read transaction, kept from one view to the next while it still
// shows the commit of the next view to read.
struct Snapshot {
  // What the next view is read under, as the turn that took it decided.
  enum class Next { kept, renewed, none };

  std::optional<Statement> held;
  std::uint64_t shows = 0;  // the writer's commits counted before it began
  std::size_t views = 0;    // read under it so far
  Next next = Next::none;

  bool keeps(std::uint64_t commit) const {
    return held.has_value() && commit <= shows && views < kMaxViewsPerTurn;
  }
};

class WriteQueue : public std::enable_shared_from_this<WriteQueue> {
 public:
  explicit WriteQueue(AsyncMutex* write_lock) : write_lock_(write_lock) {}

  void submit(std::shared_ptr<QueuedChange> change) {
    std::shared_ptr<Pool> pool = change->pool();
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
    std::shared_ptr<QueuedChange> change;
    std::uint64_t commit = 0;
  };

  // Called with a worker counted in workers_. On a thread of the database's
  // own (see worker_threads.h): the writer starts workers for its views, and
  // must not wait for the blocking pool's threads to wake one another.
  void start_worker() {
    database_workers().run([self = shared_from_this()] { self->work(std::nullopt); });
  }

  // A worker. `hold` is the lock when an earlier turn of this worker waited
  // for it; the writer's turn is then this worker's.
  void work(std::optional<AsyncMutexGuard> hold) {
    std::optional<PooledConnection> conn;
    Snapshot snapshot;
    bool writer = hold.has_value();
    const std::uint64_t me = join(writer);
    try {
      for (;;) {
        if (!hold) {
          std::shared_ptr<QueuedChange> view;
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
            conn.reset();  // a writer waits holding no connection
            write_lock_->async_lock(runtime().blocking_pool().get_executor(),
                                    [self = shared_from_this()](AsyncMutexGuard granted) {
                                      self->work(std::move(granted));
                                    });
            return;
          }
        }
        Batch batch = take();
        if (batch.empty()) {
          hold.reset();
          std::lock_guard lock(mutex_);
          writing_ = false;
        } else {
          write_batch(std::move(*hold), batch, conn);
        }
        writer = false;
        hold.reset();
      }
    } catch (...) {
      tavolin::detail::log_task_failure(std::current_exception());
      end_by(std::current_exception(), writer, me);
    }
  }

  // A worker's number; one that comes with the lock is the writer from now on.
  std::uint64_t join(bool writer) {
    std::lock_guard lock(mutex_);
    const std::uint64_t me = ++joined_;
    if (writer) writer_ = me;
    return me;
  }

  // Writing comes first, unless more views wait than changes: a change
  // written now would have its view read only after all of those anyway, so
  // the changes gather into one larger commit meanwhile, and the time of the
  // commits saved goes to reading. Else the oldest view waiting, so that
  // views are read in commit order across the workers, each caller's as
  // soon as a worker is free. The worker keeps its snapshot for that view
  // when the snapshot shows the view's commit; else it begins one for it,
  // when more views wait behind it that the new one may serve too.
  //
  // The worker that wrote last writes next while it stays on, so that one
  // connection does the writing: SQLite empties a connection's page cache
  // whenever another connection committed since its last transaction, so a
  // writer that changed connection would read the pages it writes afresh,
  // on the writer's turn that every change waits for. Changes that come
  // while it reads a view wait for it, and gather meanwhile.
  Turn next_turn(std::shared_ptr<QueuedChange>& view, Snapshot& snapshot, std::uint64_t me) {
    std::lock_guard lock(mutex_);
    if (!writing_ && (writer_ == 0 || writer_ == me) && !waiting_.empty() &&
        waiting_.size() >= views_.size()) {
      writing_ = true;
      writer_ = me;
      return Turn::write;
    }
    if (!views_.empty()) {
      WaitingView next = std::move(views_.front());
      views_.pop_front();
      view = std::move(next.change);
      if (snapshot.keeps(next.commit)) {
        snapshot.next = Snapshot::Next::kept;
      } else {
        // Counted here, so that every commit it counts is over before it begins.
        snapshot.shows = commits_;
        snapshot.views = 0;
        snapshot.next = views_.empty() ? Snapshot::Next::none : Snapshot::Next::renewed;
      }
      return Turn::read;
    }
    // Nothing waits that this worker could take; the next change may go to
    // any worker.
    if (writer_ == me) writer_ = 0;
    --workers_;
    return Turn::end;
  }

  Batch take() {
    std::lock_guard lock(mutex_);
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
    std::deque<std::shared_ptr<QueuedChange>> waiting;
    std::deque<WaitingView> views;
    {
      std::lock_guard lock(mutex_);
      if (writer) writing_ = false;
      if (writer_ == me) writer_ = 0;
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
  static void read_view(QueuedChange& view, std::optional<PooledConnection>& conn, Snapshot& snapshot) {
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
        if (snapshot.next == Snapshot::Next::renewed) snapshot.held = hold_snapshot(**conn);
      }
      ++snapshot.views;
      read_view_of(view, **conn);
    } catch (...) {
      snapshot.held.reset();
      view.fail(std::current_exception());
      view.resume();
      throw;
    }
  }

  // The writer's turn: writes `batch` under `hold` on `conn` (taken when
  // empty), frees the lock, announces, resumes what has no view to read and
  // queues the views; then the turn is over.
  void write_batch(AsyncMutexGuard hold, const Batch& batch, std::optional<PooledConnection>& conn) {
    const std::shared_ptr<Pool>& pool = batch.front()->pool();
    std::vector<QueuedChange*> committed;
    committed.reserve(batch.size());
    try {
      if (!pool) {
        for (auto& change : batch) change->fail(Failure::database(std::string(kPoolNotInitialised)));
      } else if (!conn) {
        auto taken = pool->acquire();
        if (taken) {
          conn.emplace(std::move(*taken));
        } else {
          for (auto& change : batch) change->fail(Failure::database(taken.error()));
        }
      }
      if (conn) {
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
    hold.release();

    // Still the writer's turn, so that events keep commit order.
    for (QueuedChange* change : committed) change->announce();
    bool viewed = false;
    for (auto& change : batch) {
      if (!change->failed() && change->has_view()) {
        viewed = true;
      } else {
        change->resume();
      }
    }
    std::size_t started = 0;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      ++commits_;
      if (viewed) {
        for (auto& change : batch) {
          if (!change->failed() && change->has_view()) views_.push_back(WaitingView{change, commits_});
        }
        // More workers only for the views beyond what the next turns of the
        // workers on take (this one writes next when changes wait).
        const std::size_t readers = waiting_.empty() ? workers_ : workers_ - 1;
        const std::size_t most = pool ? most_workers(*pool) : 1;
        while (views_.size() > readers + started && workers_ < most) {
          ++workers_;
          ++started;
        }
      }
    }
    for (std::size_t i = 0; i < started; ++i) start_worker();
  }

  AsyncMutex* write_lock_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<QueuedChange>> waiting_;
  bool writing_ = false;  // some worker has the writer's turn
  std::deque<WaitingView> views_;  // in commit order
  std::uint64_t commits_ = 0;      // the writer's turns that wrote, counted as they end
  std::size_t workers_ = 0;        // started and not ended
  std::uint64_t joined_ = 0;       // workers numbered so far
  std::uint64_t writer_ = 0;       // the worker that writes while it stays on; 0: any
};

// The queue of a writer lock and pool, made on first use. An entry lives as
// long as its pool; the registry keeps no pool alive.
std::shared_ptr<WriteQueue> find_write_queue(AsyncMutex* write_lock,
                                             const std::shared_ptr<Pool>& pool) {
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

QueuedChange::QueuedChange(const AppState& state, MutationPlan plan)
    : pool_(state.pool), plan_(std::move(plan)) {
  if (plan_.announce) announcer_.emplace(state);
}

std::expected<void, Failure> QueuedChange::apply(Connection& conn) {
  if (auto checked = check_guard(conn, plan_.guard); !checked) return checked;
  return change(conn);
}

void QueuedChange::announce() {
  if (!plan_.announce) return;
  try {
    publish_pos_event(*announcer_, std::move(*plan_.announce));
  } catch (const std::exception& e) {
    log_error(kMutationLogTarget, "Announcing a committed change failed: {}", e.what());
  }
  plan_.announce.reset();
}

void QueuedChange::resume() {
  if (!resume_) return;
  auto resume = std::move(resume_);
  resume_ = nullptr;
  resume();
}

std::optional<Response> QueuedChange::failure_answer() {
  if (error_) std::rethrow_exception(error_);
  if (!failure_) return std::nullopt;
  Failure failure = std::move(*failure_);
  failure_.reset();
  return plan_.own_failure ? failure_response(std::move(failure), *plan_.own_failure)
                           : failure_response(std::move(failure), plan_.policy);
}

void submit_change(AsyncMutex* write_lock, std::shared_ptr<QueuedChange> change) {
  write_queue(write_lock, change->pool())->submit(std::move(change));
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                        std::string tab_id) {
  using Checked = std::expected<std::optional<Failure>, std::string>;  // none: open
  auto read = [tab_id = std::move(tab_id)](Connection& conn) -> Checked {
    auto open = ensure_tab_still_open(conn, tab_id);
    if (!open) return std::optional<Failure>(std::move(open.error()));
    return std::optional<Failure>{};
  };
  auto checked = co_await with_connection(state.pool, std::move(read));
  if (!checked) co_return std::unexpected(json_error(500, checked.error()));
  if (*checked) co_return std::unexpected(failure_response(std::move(**checked), FailurePolicy::verbatim));
  co_return std::expected<void, Response>{};
}

boost::asio::awaitable<Response> tab_view_answer(const AppState& state, std::string tab_id,
                                                 unsigned status) {
  auto load = [tab_id = std::move(tab_id)](Connection& conn) { return load_tab_view_text(conn, tab_id); };
  co_return co_await view_answer(state, std::move(load), status);
}

Response TabViewOf::operator()(Connection& conn) const {
  auto view = load_tab_view_text(conn, tab_id);
  if (!view) return json_error(500, view.error());
  return Response::json_text(status, std::move(*view));
}

Response CommittedTabView::operator()(Connection& conn) const {
  auto view = load_tab_view_text(conn, tab_id);
  if (!view) return lan_error_response(std::move(view.error()));
  return Response::json_text(200, std::move(*view));
}

boost::asio::awaitable<Response> committed_tab_view_answer(const AppState& state,
                                                           std::string tab_id) {
  auto answer_of = [view = CommittedTabView{std::move(tab_id)}](Connection& conn)
      -> std::expected<Response, std::string> { return view(conn); };
  auto answer = co_await with_connection(state.pool, std::move(answer_of));
  if (!answer) co_return lan_error_response(std::move(answer.error()));
  co_return std::move(*answer);
}

std::string now_text(const AppState& state) { return rfc3339_utc(state.clock->system_now()); }

}  // namespace tavolin::server
