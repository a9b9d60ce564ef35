#pragma once
// What every connection of common/db.h holds the SQL it runs to. Its texts
// come from the interface as well as from the till itself, so:
//
// - A text holding a NUL is refused with `kNulInStatement` before any of it
//   runs: SQLite reads only up to the NUL and would answer for the part
//   before it as if it were the whole text.
// - A connection reaches no file but its own, whoever's statement it runs:
//   ATTACH and DETACH are refused, and "VACUUM INTO" is refused unless it
//   names the connection's one allowed target (`allow_vacuum_into`), each
//   with SQLite's own error ("not authorized" for a statement refused as it
//   is compiled, "authorization denied" for the copy a VACUUM INTO would
//   attach as it runs). A plain VACUUM, which stays in its own file, still
//   runs.
// - A statement of the interface (compiled while an `InterfaceStatement`
//   lives) is decided action by action, as SQLite's authorizer names them
//   while it compiles the statement, by the allowlist of its connection's
//   kind; every action the list does not name is denied. The till's own
//   statements (its BEGIN and COMMIT, its writes) are not the interface's
//   and are not looked at beyond the rule on files above.
//
//   action (SQLITE_...)             shared (the pool's)      own (the page's)
//   SELECT, FUNCTION, RECURSIVE     allowed                  allowed
//   READ, INSERT, UPDATE, DELETE    in main only (and the    allowed
//                                   temp schema's table,
//                                   which SQLite itself
//                                   writes)
//   CREATE_/DROP_ TABLE, INDEX,     in main only             allowed
//     VIEW, TRIGGER, VTABLE;
//     ALTER_TABLE, REINDEX, ANALYZE
//   CREATE_TEMP_*, DROP_TEMP_*      refused                  allowed
//   SAVEPOINT                       allowed                  allowed
//   TRANSACTION                     refused                  allowed
//   PRAGMA                          reading ones, and the    allowed
//                                   few listed below
//   ATTACH, DETACH                  refused                  refused
//   any other                       refused                  refused
//
//   On a shared connection the interface's statements run only inside the
//   transaction the till began for them (a batch, a token-held
//   transaction): there a savepoint can only nest, since RELEASE of the
//   outermost one ends no transaction that BEGIN opened, and a statement
//   found outside any transaction (one SQLite rolled back on its own) is
//   refused before it is compiled with `kOutsideTheTillsTransaction`.
//   The pragmas a shared connection runs: every one without an argument
//   (they read, or only tidy the file: optimize, wal_checkpoint,
//   incremental_vacuum), those that read what their argument names
//   (table_info, integrity_check and the like, also as pragma functions),
//   user_version and application_id, which an interface's own migration
//   writes into the file, defer_foreign_keys, which its transaction ends,
//   and wal_checkpoint, optimize and incremental_vacuum with their
//   arguments, which change the file and leave the connection as it was.
//   foreign_keys with an argument runs inside a transaction only (as the
//   statement compiles), where SQLite leaves the setting as it is: a
//   migration's table rebuild carries it around its work.
//   A refusal's text names what was refused and why.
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

// The refusal of BEGIN, COMMIT, END and ROLLBACK (SQLITE_TRANSACTION) on a
// shared connection.
inline constexpr std::string_view kTransactionControlRefused =
    "The statement begins or ends a transaction (BEGIN, COMMIT, END or ROLLBACK), "
    "but the transaction it would run in is not the statement's to control; nothing of it was run";

inline constexpr std::string_view kOutsideTheTillsTransaction =
    "The transaction this statement was sent to run in has already ended; nothing of it was run";

// Why a statement of the interface did not run to its end.
enum class StatementFailureKind {
  refused,     // by the rules above, before it ran
  time_limit,  // stopped by its StatementTimeLimit
  database,    // SQLite's own failure, or one of reading its answer
};

struct StatementFailure {
  StatementFailureKind kind = StatementFailureKind::database;
  std::string text;  // what the interface is answered
};

// Marks `conn` as shared: from now on the interface's statements on it are
// decided by the shared allowlist. Its own settings are made before.
void share_connection(Connection& conn);

// "error returned from database: (code: 23) not authorized: PRAGMA {name}
// would change this shared connection for whoever uses it next".
std::string pragma_refusal(std::string_view name);

// While it lives, the statements compiled and run on `conn` are the
// interface's: decided by the allowlist of the connection's kind, and kept
// apart from the till's own in the connection's statement cache. One at a
// time per connection, on the thread that runs them.
class InterfaceStatement {
 public:
  explicit InterfaceStatement(Connection& conn);
  ~InterfaceStatement();
  InterfaceStatement(const InterfaceStatement&) = delete;
  InterfaceStatement& operator=(const InterfaceStatement&) = delete;

  // Why `sql` is refused before it is compiled (a NUL; a shared connection
  // outside any transaction), if it is.
  std::optional<StatementFailure> refused_before(std::string_view sql) const;
  // `error`, the text its compilation or a step failed with, as a failure:
  // `refused` when the rules above denied an action of it, `database`
  // otherwise.
  StatementFailure failure(std::string error) const;

 private:
  Connection& conn_;
  detail::ConnectionGuard* guard_;
};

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

// Stops the statement running on `db` now, from any thread (SQLite's
// sqlite3_interrupt); `db` must stay open meanwhile. An interrupt that comes
// when no statement runs stops none that starts later.
void interrupt_running_statement(sqlite3* db);

// Whether the last statement run on `conn` failed as interrupted.
bool last_interrupted(const Connection& conn);

// What a statement would do to its connection.
enum class StatementEffect {
  reads,     // reads at most: changes neither the database nor its transaction
  begin,     // BEGIN
  commit,    // COMMIT or END
  rollback,  // ROLLBACK, but not ROLLBACK TO, which only undoes a savepoint's work
  other,     // anything else: a write, a savepoint, a pragma with an argument, a text that does not compile
};

// What `sql` would do to `conn`, as SQLite compiles it; nothing of it runs.
// A pragma with an argument is not compiled (SQLite would set a setting as it
// compiles it) and counts as `other`, whatever it would do.
StatementEffect statement_effect(Connection& conn, std::string_view sql);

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

// Installs the rules above on a newly opened connection; fails with
// SQLite's text.
std::expected<void, std::string> guard_connection(sqlite3* db);

// The clear text of the refusal that made the last compilation on `db` fail
// with "not authorized", when the rules gave one; none otherwise.
std::optional<std::string> refusal_text(sqlite3* db);

// Whether the statements compiled on `db` now are the interface's, which
// the statement cache keeps apart from the till's own.
bool compiling_for_interface(sqlite3* db);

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
