#pragma once
// What every connection of common/db.h holds the SQL it runs to. Its texts
// come from the interface as well as from the till itself, so:
//
// - A text holding a NUL is refused with `kNulInStatement` before any of it
//   runs: SQLite reads only up to the NUL and would answer for the part
//   before it as if it were the whole text.
// - A connection reaches no file but its own: ATTACH and DETACH are refused,
//   and "VACUUM INTO" is refused unless it names the connection's one
//   allowed target (`allow_vacuum_into`), each with SQLite's own error
//   ("not authorized" for a statement refused as it is compiled,
//   "authorization denied" for the copy a VACUUM INTO would attach as it
//   runs). A plain VACUUM, which stays in its own file, still runs.
// - A connection the till shares among its users (`share_connection`: the
//   native pool's) keeps the settings it was opened with: a PRAGMA that would
//   change how it behaves for whoever takes it next (query_only,
//   foreign_keys, busy_timeout, locking_mode, cache_size, writable_schema and
//   the like) is refused as it is compiled, with `pragma_refusal`'s text.
//   Pragmas that only read stay allowed, with or without an argument naming
//   what they read (table_info, integrity_check, pragma functions), and so do
//   user_version and application_id, which an interface's own migration
//   writes into the file, and defer_foreign_keys, which its transaction ends.
// - The count a statement answers is that of the rows it inserted, updated
//   or deleted itself (`changes_since`).
// - A statement run under a `StatementTimeLimit` is stopped once it has spent
//   its limit of processor time: a query without end (a recursive CTE without
//   a bound) cannot hold its connection, and the writer lock around it, for
//   good. Time spent waiting (for SQLite's busy timeout, for the disk) does
//   not count, so an honest statement that waited for another writer is not
//   stopped for it.
#include "common/db.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace tavolin {

namespace detail {
struct ConnectionGuard;
}  // namespace detail

inline constexpr std::string_view kNulInStatement =
    "The SQL text holds a NUL character; nothing of it was run";

// True when `sql` holds a NUL and must be refused.
bool holds_nul(std::string_view sql);

inline constexpr std::string_view kTransactionControlRefused =
    "The statement begins or ends a transaction (BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE), "
    "but the transaction it would run in is not the statement's to control; nothing of it was run";

// True when `sql` is a statement of transaction control (BEGIN, COMMIT, END,
// ROLLBACK, SAVEPOINT, RELEASE), which a batch or a token-held transaction
// refuses: inside them it would end the transaction early and keep half.
bool is_transaction_control(std::string_view sql);

// The first keyword of `sql`, after white space, comments and semicolons.
std::string_view first_keyword(std::string_view sql);

// Marks `conn` as shared: from now on it refuses the PRAGMAs above. Its own
// settings are made before.
void share_connection(Connection& conn);

// "error returned from database: (code: 23) not authorized: PRAGMA {name}
// would change this shared connection for whoever uses it next".
std::string pragma_refusal(std::string_view name);

// The processor time a statement of the interface may spend, 10 s unless
// TAVOLIN_STATEMENT_TIME_LIMIT_MS sets it (a whole number of milliseconds
// from 1; anything else counts as unset). Read once. The statements of one
// write batch, and those of one token-held transaction, share one such
// limit between them: each holds the writer lock for all of them.
std::chrono::milliseconds statement_time_limit();

// "error returned from database: (code: 9) interrupted: the statement ran past
// its limit of {limit} ms of processor time".
std::string time_limit_error(std::chrono::milliseconds limit);

// The processor time that statements run one after another may still spend.
// A StatementTimeLimit charges what its statements spent to it.
class TimeBudget {
 public:
  explicit TimeBudget(std::chrono::milliseconds limit) : limit_(limit), left_(limit) {}

  std::chrono::milliseconds limit() const { return limit_; }
  bool spent() const { return left_ <= std::chrono::nanoseconds::zero(); }
  // `time_limit_error` of the limit, whether one statement or several spent
  // it.
  std::string error() const { return time_limit_error(limit_); }

 private:
  friend class StatementTimeLimit;
  std::chrono::milliseconds limit_;
  std::chrono::nanoseconds left_;
};

// While it lives, the statements run on `conn` on this thread are stopped
// (SQLITE_INTERRUPT) once they together spend what is left of their budget of
// this thread's processor time. One at a time per connection.
//
// The clock is a system call, so it is read only where the limit is looked
// at: from the second time SQLite's progress handler fires under it (every
// 1000 virtual machine steps), by `check`, and once more as the limit goes
// when it was read at all. The steps before the first look are not counted:
// a few microseconds, so statements too short to fire the handler twice
// cost no system call. A caller running many statements under one limit
// calls `check` now and then, so that many short ones still add up.
class StatementTimeLimit {
 public:
  StatementTimeLimit(Connection& conn, std::chrono::milliseconds limit);
  StatementTimeLimit(Connection& conn, TimeBudget& budget);
  ~StatementTimeLimit();
  StatementTimeLimit(const StatementTimeLimit&) = delete;
  StatementTimeLimit& operator=(const StatementTimeLimit&) = delete;

  // Whether the limit stopped a statement (or `check` found it spent).
  bool expired() const;
  // Reads the clock now; true when the budget is spent, and then every later
  // statement under this limit is stopped as it starts.
  bool check();
  std::string error() const { return budget_->error(); }

 private:
  void arm();

  detail::ConnectionGuard* guard_;
  TimeBudget own_;
  TimeBudget* budget_;
};

// Whether the last statement run on `conn` under a StatementTimeLimit was
// stopped by it; its caller then ends the transaction it ran in.
bool stopped_by_time_limit(const Connection& conn);

// Stops the statement running on `db` now, from any thread (SQLite's
// sqlite3_interrupt); `db` must stay open meanwhile. An interrupt that comes
// when no statement runs stops none that starts later.
void interrupt_running_statement(sqlite3* db);

// Whether the last statement run on `conn` failed as interrupted.
bool last_interrupted(const Connection& conn);

// What a statement does to its connection's transaction.
enum class TransactionStep { none, begin, commit, rollback };

// What `sql` would do to `conn`'s transaction, as SQLite compiles it (nothing
// of it runs): BEGIN; COMMIT or END; ROLLBACK, but not ROLLBACK TO, which
// only undoes a savepoint's work; none for anything else, and for a text that
// does not compile.
TransactionStep transaction_step(Connection& conn, std::string_view sql);

// Lets "VACUUM INTO" on `conn` write `target` (an absolute path; compared
// after lexical normalisation) and nothing else. The diagnostics snapshot is
// written so.
void allow_vacuum_into(Connection& conn, const std::filesystem::path& target);

// The rows the statement just finished changed itself, given
// `conn.total_changes()` taken before it ran: 0 for one that changed no row
// (a read, CREATE TABLE, BEGIN), even after an earlier statement that did,
// and without the rows its triggers and cascades changed.
std::int64_t changes_since(const Connection& conn, std::int64_t total_before);

namespace detail {

// Installs the refusals above on a newly opened connection; fails with
// SQLite's text.
std::expected<void, std::string> guard_connection(sqlite3* db);

// The clear text of the refusal that made the last compilation on `db` fail
// with "not authorized", when the guard made one; none otherwise.
std::optional<std::string> refusal_text(sqlite3* db);

// Marks `db`'s guard as compiling a statement of its caller while it lives.
class Compiling {
 public:
  explicit Compiling(sqlite3* db);
  ~Compiling();
  Compiling(const Compiling&) = delete;
  Compiling& operator=(const Compiling&) = delete;

 private:
  ConnectionGuard* guard_;
};

}  // namespace detail
}  // namespace tavolin
