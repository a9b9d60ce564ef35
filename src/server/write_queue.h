#pragma once
// The writer of the venue's data: every change a route makes waits here for
// its turn with the writer lock and is written, alone or with the changes
// that waited beside it, in one transaction.
//
// Group commit. Changes that wait for the writer while it is busy are written
// together: one writer takes the lock, takes every change waiting (at most
// kMaxChangesPerCommit, in the order they came) and runs them one after the
// other on one connection in ONE immediate transaction, each inside a
// savepoint of its own. What a caller can rely on is what it would see if
// the changes ran one by one in that order:
//   - each change sees the writes of the changes before it (a replayed
//     operation finds the record an earlier change of the same commit made);
//   - a change that fails is rolled back to its savepoint, alone, and gets
//     its own failure; the others go on (a `lock_only` change keeps what its
//     statements did before the failure, as it would outside a transaction);
//   - a change that leaves a deferred foreign-key violation fails with the
//     text its own COMMIT would have given, alone;
//   - a COMMIT that fails fails every change of that commit with its text,
//     and none of them stays; so does a database error that ends the whole
//     transaction (SQLite rolls back on some I/O and memory errors);
//   - one change on its own runs as it always did: an immediate transaction
//     of its own (none for `lock_only`), without a savepoint.
// The lock is held from before the first change to after the COMMIT, and
// taken again for the next commit, so a writer from outside (the interface's
// own transactions) waiting for it gets it between two commits: the lock is
// handed over first come, first served.
//
// An immediate transaction rather than a deferred one: under the writer lock
// it changes nothing for our own writers, and a writer from outside the lock
// (the interface) then makes us wait on the busy timeout at BEGIN instead of
// failing the change at its first write.
#include "common/async_lock.h"
#include "common/db.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace tavolin::server {

enum class MutationForm {
  transaction,  // an immediate transaction
  // The writer lock and one connection, no transaction: each statement
  // commits on its own. For changes of one statement.
  lock_only,
};

// The most changes written in one commit: it bounds how long the lock is
// held at a time, and so how long a writer from outside the runner waits.
inline constexpr std::size_t kMaxChangesPerCommit = 64;

// One change waiting for the writer, as the writer sees it. The writer calls
// `apply` under the lock, then exactly one of: `fail`, or (committed)
// `announce` and then `read_view` / `view_unreadable` when `has_view`; then
// `resume`, once. The caller reads the outcome after it resumed.
class QueuedWrite {
 public:
  QueuedWrite(std::shared_ptr<Pool> pool, MutationForm form) : pool_(std::move(pool)), form_(form) {}
  virtual ~QueuedWrite() = default;
  QueuedWrite(const QueuedWrite&) = delete;
  QueuedWrite& operator=(const QueuedWrite&) = delete;

  const std::shared_ptr<Pool>& pool() const { return pool_; }
  MutationForm form() const { return form_; }

  // The change's own checks and writes on the writer's connection, inside
  // the transaction the writer opened for it (none for `lock_only`). A
  // refusal or failure is kept by the change itself (`failed` is then true);
  // what it throws the writer keeps as its failure.
  virtual void apply(Connection& conn) = 0;
  // The change failed with the database's `text`: no connection, BEGIN,
  // savepoint or COMMIT, under the route's policy.
  virtual void fail(std::string text) = 0;
  virtual void fail(std::exception_ptr error) = 0;
  virtual bool failed() const = 0;
  // Publishes the change's event, if any; called once it is committed and
  // the lock is free, in commit order.
  virtual void announce() {}

  virtual bool has_view() const { return false; }
  virtual void read_view(Connection&) {}
  // No connection for the view: `text` is the pool's.
  virtual void view_unreadable(std::string) {}

  // Lets the waiting caller go on, on its own executor; only the first call
  // counts.
  void resume();
  // True once `resume` was called.
  bool answered() const { return answered_; }

  // Called by the caller only, before the change is queued.
  void set_resume(std::move_only_function<void()> resume) { resume_ = std::move(resume); }

 private:
  std::shared_ptr<Pool> pool_;
  MutationForm form_;
  std::move_only_function<void()> resume_;
  bool answered_ = false;
};

// Queues `write` for the writer of `write_lock` and the write's pool; its
// resume must be set. Every write queued is answered (resumed) exactly once,
// on a database worker thread.
void submit_write(AsyncMutex* write_lock, std::shared_ptr<QueuedWrite> write);

}  // namespace tavolin::server
