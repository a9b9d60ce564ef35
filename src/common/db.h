#pragma once
// The native SQLite layer: connections with the settings every connection of
// this system runs with, statements with positional parameters, rows read by
// the storage class of each value, the connection pool and the process slot
// `DB_POOL`.
//
// Every failure that SQLite reports reads
//   error returned from database: (code: {extended result code}) {sqlite3_errmsg}
// e.g. "error returned from database: (code: 2067) UNIQUE constraint failed: t.id".
#include "common/propagate.h"
#include "common/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavolin {

// The storage class of a value in a result row.
enum class ColumnType { null, integer, real, text, blob };

// NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// "NULL", "INTEGER", "REAL", "TEXT" or "BLOB".
std::string_view storage_class_name(const SqlValue& value);

// The text of a failure that SQLite reported with `extended_code`.
std::string database_error(int extended_code, std::string_view message);
// The text the COMMIT of a transaction fails with while it holds a deferred
// foreign-key violation.
std::string deferred_foreign_key_error();
// The text a write fails with that changed `changed` rows where it must
// change `expected`: "Expected the statement to change exactly {expected}
// row(s) but it changed {changed}".
std::string changed_rows_error(std::int64_t expected, std::int64_t changed);

class Connection;
class Rows;

// What a connection keeps for the requests of one transaction, and whether
// it still holds: `keep` marks it good as of now, and `take` says whether
// nothing changed the database since (no change on this connection or
// another, no rollback) and hands it out, so that it is marked again before
// the next `take` trusts it.
class TransactionSlot {
 public:
  virtual ~TransactionSlot() = default;

  // Marks the slot good as of now; left as it is when `conn` cannot tell the
  // file's data version.
  void keep(const Connection& conn);
  // Whether the slot was kept and nothing changed since; it is not kept
  // afterwards.
  bool take(const Connection& conn);
  // The transaction it was kept in rolled back: a rollback changes neither
  // the change count nor the data version, yet takes back what was read.
  void rolled_back() noexcept { kept_ = false; }

 private:
  bool kept_ = false;
  std::int64_t total_changes_ = 0;
  unsigned data_version_ = 0;
};

template <class T>
struct TransactionValue : TransactionSlot {
  T value;
};
class StatementCache;
struct CachedStatement;

inline constexpr std::string_view kMoreThanOneStatement =
    "The SQL text holds more than one statement; send each statement on its own";

// One prepared statement. Parameters are positional: value i (from 0) goes to
// the placeholder SQLite numbers i + 1, so a plain ? takes the next value and
// ?NNN value NNN; $NNN also takes value NNN. Placeholders without a value
// stay NULL and values beyond the last placeholder are ignored.
//
// A statement handed out by its connection's cache goes back to it when this
// goes away (reset, bindings cleared), so its rows need not be read to the
// end. Like its connection, it is used by one thread at a time.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value to the placeholder numbered `index` (from 1).
  std::expected<void, std::string> bind(int index, const SqlValue& value);
  // Clears earlier bindings and binds `params` by the rule above. A $name
  // placeholder fails with "parameters with non-integer names are not
  // currently supported: {}", :name, @name and the like with "unsupported SQL
  // parameter format: {}".
  std::expected<void, std::string> bind_all(const std::vector<SqlValue>& params);

  // True while a row is ready to read, false once the statement is done.
  std::expected<bool, std::string> step();
  // Back to the start, bindings kept.
  void reset();

  int column_count() const;
  // The column's name as SQLite keeps it, valid until the statement is
  // compiled again or goes away.
  std::string_view column_name(int index) const;
  // The current row's value by its storage class.
  SqlValue column(int index) const;

  // Reads of the current row's column `index` without a copy, for writers of
  // many rows. The type is the value's storage class; read a column only as
  // its own type (an INTEGER by column_int64, a REAL by column_double, a TEXT
  // by column_text), as a read as another type converts the value in place.
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The column's TEXT, valid until the next step or reset.
  std::string_view column_text(int index) const;

  // The SQL text the statement was prepared from; empty for SQL without a
  // statement.
  std::string_view sql() const;

  // Every remaining row (step until done), columns named as in the SQL.
  std::expected<Rows, std::string> collect();

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  // Finalizes the statement, or gives it back to the cache it came from.
  void release() noexcept;
  // The column names of the statement as it is compiled now.
  std::shared_ptr<const std::vector<std::string>> names() const;

  // bind_all and bind; `borrowed` binds texts and blobs without a copy of
  // SQLite's own, for callers that let the statement go (which clears its
  // bindings) before `params` goes away.
  std::expected<void, std::string> bind_values(const std::vector<SqlValue>& params, bool borrowed);
  std::expected<void, std::string> bind_value(int index, const SqlValue& value, bool borrowed);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // null for SQL without a statement (blank, comment)
  // Set when the statement goes back to a cache: as the kept statement of
  // its text (`slot_`), or without a slot as one that may have changed the
  // schema.
  std::shared_ptr<StatementCache> home_;
  CachedStatement* slot_ = nullptr;
  // The column names, kept with the statement until SQLite compiles it again.
  mutable std::shared_ptr<const std::vector<std::string>> names_;
  mutable int names_compiled_ = -1;
};

// One result row. Typed reads fail with a text naming the column and the
// storage class found; get_double also takes an INTEGER.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values);

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  const std::vector<SqlValue>& values() const { return values_; }

  // The value at `index` or of the first column called `name`; none when
  // there is no such column.
  const SqlValue* find(std::size_t index) const;
  const SqlValue* find(std::string_view name) const;

  bool is_null(std::size_t index) const;
  bool is_null(std::string_view name) const;
  std::expected<std::string, std::string> get_text(std::size_t index) const;
  std::expected<std::string, std::string> get_text(std::string_view name) const;
  std::expected<std::int64_t, std::string> get_int(std::size_t index) const;
  std::expected<std::int64_t, std::string> get_int(std::string_view name) const;
  std::expected<double, std::string> get_double(std::size_t index) const;
  std::expected<double, std::string> get_double(std::string_view name) const;
  std::expected<std::vector<std::uint8_t>, std::string> get_blob(std::size_t index) const;
  std::expected<std::vector<std::uint8_t>, std::string> get_blob(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

class Rows {
 public:
  Rows() : names_(std::make_shared<const std::vector<std::string>>()) {}
  explicit Rows(std::shared_ptr<const std::vector<std::string>> names) : names_(std::move(names)) {}

  const std::vector<std::string>& columns() const { return *names_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

  void push_back(std::vector<SqlValue> values) { rows_.emplace_back(names_, std::move(values)); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Row> rows_;
};

inline constexpr std::size_t kStatementCacheCapacity = 64;

struct ConnectionOptions {
  std::chrono::milliseconds busy_timeout{15000};
  // Prepared statements kept for reuse; 0 prepares every statement afresh.
  std::size_t statement_cache_capacity = kStatementCacheCapacity;
};

// One SQLite connection, used by one thread at a time. Opened with the file
// created when missing, extended result codes, journal_mode=WAL,
// synchronous=NORMAL, foreign_keys=ON and the busy timeout.
//
// Statement cache. `prepare` and `prepare_single` hand out a kept statement
// for a text seen before, byte for byte, instead of compiling it again. A
// text is kept from its second preparation on, and only when it is one
// statement of data or transaction control (SELECT, INSERT, UPDATE, DELETE,
// REPLACE, WITH, VALUES, BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT, RELEASE):
// schema changes, pragmas and one-off texts are compiled each time and never
// displace the working set. At most `statement_cache_capacity` idle
// statements are kept, the least recently used going first. A kept statement
// is handed to one holder at a time; a second holder of the same text at once
// gets a statement of its own. A schema change made on this connection drops
// what is kept; another connection's is seen at the next step, as by a
// statement prepared afresh. The cache goes with its connection.
class Connection {
 public:
  static std::expected<Connection, std::string> open(const std::filesystem::path& path,
                                                     const ConnectionOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares the first statement of `sql`; the rest of the text is ignored.
  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Prepares `sql` as one statement: after it only whitespace, comments and
  // semicolons may follow. A text that holds a second statement is refused
  // with `kMoreThanOneStatement` before anything of it runs.
  std::expected<Statement, std::string> prepare_single(std::string_view sql);

  // Runs one statement to its end; rows it returns are not read.
  std::expected<void, std::string> execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // The same, giving the number of rows the statement changed.
  std::expected<std::int64_t, std::string> changes(std::string_view sql,
                                                   const std::vector<SqlValue>& params = {});
  // Runs one write that must change exactly `rows` rows itself (as `changes`
  // counts them, without those of triggers), else fails with
  // `changed_rows_error`. A trigger that skips a row (RAISE(IGNORE)) raises
  // no error of its own: this tells the caller, whose transaction then takes
  // back the rest of its change. For the writes a change answers for: a new
  // row, or rows the change has just found there.
  std::expected<void, std::string> execute_exactly(std::int64_t rows, std::string_view sql,
                                                   const std::vector<SqlValue>& params = {});
  // execute_exactly of one row.
  std::expected<void, std::string> execute_one(std::string_view sql,
                                               const std::vector<SqlValue>& params = {});
  // Runs every statement of a script, without parameters.
  std::expected<void, std::string> execute_batch(std::string_view sql);
  // All rows of one statement.
  std::expected<Rows, std::string> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // The first row, or none when there is no row.
  std::expected<std::optional<Row>, std::string> query_optional(std::string_view sql,
                                                                const std::vector<SqlValue>& params = {});

  std::int64_t last_insert_rowid() const;
  // Rows inserted, changed or deleted since the connection opened, counting
  // those of triggers (`changes` counts only the statement's own).
  std::int64_t total_changes() const;
  // False while a transaction is open on this connection.
  bool in_autocommit() const;
  // Whether the open transaction holds the database file's write lock (it
  // wrote, or began IMMEDIATE): what every other writer of the file waits
  // for. One that has only read holds a snapshot, which in WAL keeps no
  // writer waiting.
  bool holds_write_lock() const;
  // The foreign-key violations the open transaction holds back until its
  // COMMIT, which fails while any remain; 0 outside a transaction.
  int deferred_foreign_key_violations() const;

  // The slot `name` of this connection for a `T` that one transaction's
  // requests hand on to each other (TransactionSlot says when it holds). It
  // is made on first use and goes with the connection; where SQLite cannot
  // keep it (out of memory), a fresh slot of this thread serves the one use.
  template <class T>
  TransactionValue<T>& transaction_slot(std::string_view name);

  // Idle statements the cache holds now.
  std::size_t cached_statements() const;

  sqlite3* handle() const noexcept { return db_; }

 private:
  Connection(sqlite3* db, std::size_t cache_capacity);
  std::string last_error() const;
  // The slot `name`, made by `make` when missing; none when SQLite cannot
  // keep it.
  TransactionSlot* attach_transaction_slot(std::string_view name, TransactionSlot* (*make)());
  std::expected<Statement, std::string> prepare_statement(std::string_view sql, bool single);
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // shared with the statements it handed out
};

// How a transaction begins. `deferred` takes no lock until its first read
// or write (BEGIN); `immediate` takes the database's write lock at once
// (BEGIN IMMEDIATE), waiting on the connection's busy timeout, so a writer
// from outside makes it wait there rather than fail at its first write;
// `read` begins a deferred transaction and reads at once, so that everything
// read in it shows the database as it was at `begin`.
enum class TransactionForm { deferred, immediate, read };

// The one way this system runs a transaction: begin, work on the
// connection, commit, or roll back on failure. On the thread that runs its
// statements (never an io thread). Dropped without `commit`, it is rolled
// back.
class Transaction {
 public:
  // Begins `form` on `conn`; fails with the database's text. `conn` must
  // outlive the transaction and stays where it is meanwhile.
  static std::expected<Transaction, std::string> begin(Connection& conn, TransactionForm form);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  // COMMIT; a failed commit is rolled back and answered with the database's
  // text. Either way the transaction is finished.
  std::expected<void, std::string> commit();
  // ROLLBACK when still open (its outcome ignored); idempotent.
  void rollback() noexcept;

 private:
  friend class HeldTransaction;
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  static std::expected<void, std::string> begin_on(Connection& conn, TransactionForm form);
  static std::expected<void, std::string> commit_on(Connection& conn);
  static void rollback_on(Connection& conn) noexcept;

  Connection* conn_;
};

template <class T>
TransactionValue<T>& Connection::transaction_slot(std::string_view name) {
  if (TransactionSlot* slot =
          attach_transaction_slot(name, []() -> TransactionSlot* { return new TransactionValue<T>; })) {
    return static_cast<TransactionValue<T>&>(*slot);
  }
  thread_local TransactionValue<T> unattached;
  unattached = TransactionValue<T>{};
  return unattached;
}

// Savepoints on a transaction that is open on `conn`, one at a time: each
// change of a batch opens one, then releases it, or rolls back to it and
// releases it. The statements are prepared at first use and kept while this
// lives.
class Savepoints {
 public:
  explicit Savepoints(Connection& conn) : conn_(conn) {}

  std::expected<void, std::string> open();
  std::expected<void, std::string> release();
  std::expected<void, std::string> roll_back();

 private:
  std::expected<void, std::string> run(std::optional<Statement>& held, std::string_view sql);

  Connection& conn_;
  std::optional<Statement> open_;
  std::optional<Statement> release_;
  std::optional<Statement> roll_back_;
};

// A connection to an existing database file opened as it is: not created
// when missing, none of the settings of `Connection` applied, no statement
// cache. For the upkeep of a file apart from the till's own database (a copy
// about to be sent away). Its failures read as SQLite's message alone.
class PlainConnection {
 public:
  // Opens `path` for reading and writing; fails when it does not exist.
  static std::expected<PlainConnection, std::string> open_existing(const std::filesystem::path& path);

  // Runs every statement of `sql`, without parameters.
  std::expected<void, std::string> execute(std::string_view sql);
  // The first column of the first row of `sql`, as an integer; a statement
  // without a row fails with SQLite's message.
  std::expected<std::int64_t, std::string> query_int(std::string_view sql);

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit PlainConnection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

inline constexpr std::size_t DB_POOL_MAX_CONNECTIONS = 5;
// SQLite's own threshold of its automatic checkpoint, kept by the pool's.
inline constexpr std::size_t kCheckpointFrames = 1000;

struct PoolOptions {
  std::size_t max_connections = DB_POOL_MAX_CONNECTIONS;
  std::chrono::milliseconds acquire_timeout{30000};
  // Checked when a connection is taken or given back: one idle longer than
  // this, or alive longer than `max_lifetime`, is closed and replaced.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds max_lifetime{std::chrono::minutes(30)};
  // Frames of the write-ahead log after which the pool copies it back into
  // the database file, on a thread of its own and a connection it can spare,
  // inside a commit only when the log has grown long under writes without a
  // pause (see common/checkpoint.h). 0 leaves it to SQLite's automatic checkpoint,
  // which runs inside the COMMIT that takes the log past 1,000 frames.
  std::size_t checkpoint_frames = kCheckpointFrames;
  ConnectionOptions connection;
};

class PooledConnection;
class WalCheckpointer;

// At most `max_connections` connections to one file, opened on demand (none
// kept at minimum) except the first, which `open` makes at once so that a
// file that cannot be opened or configured fails there.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::expected<std::shared_ptr<Pool>, std::string> open(std::filesystem::path path,
                                                                PoolOptions options = {});
  ~Pool();

  // Blocks until a connection is free or can be opened, at most the acquire
  // timeout ("pool timed out while waiting for an open connection"). Never
  // call it on an io thread; use `with_connection` there.
  std::expected<PooledConnection, std::string> acquire();
  // A connection for work that can wait: none unless nobody is waiting in
  // `acquire` and another connection stays idle or can be opened for the
  // next caller. Never blocks on the pool.
  std::optional<PooledConnection> try_acquire_spare();

  // Checkpoints of the write-ahead log the pool has run to their end (none
  // when `checkpoint_frames` is 0).
  std::uint64_t checkpoints() const;

  // Connections open now, in use or idle.
  std::size_t size() const;
  std::size_t idle_count() const;
  const std::filesystem::path& path() const { return path_; }
  const PoolOptions& options() const { return options_; }

  struct Entry {
    Connection connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };

 private:
  friend class PooledConnection;
  Pool(std::filesystem::path path, PoolOptions options);
  std::expected<Entry, std::string> open_entry() const;
  void give_back(Entry entry);
  bool expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // One PASSIVE checkpoint, on a spare connection unless `may_wait`; the
  // frames of the log it leaves copied, none when no connection was spared.
  std::optional<std::size_t> checkpoint(bool may_wait, const std::function<void()>& copying);
  // After a pass that found `log_frames` in the log, `copied` of them
  // copied: what log_read_ahead (checkpoint.h) gives is read ahead.
  void read_log_ahead(Connection& conn, int log_frames, int copied);

  std::filesystem::path path_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  // Before the connections, so that it outlives every connection it watches.
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::vector<Entry> idle_;
  std::size_t open_ = 0;           // in use, idle, or being opened
  std::size_t waiting_ = 0;        // callers blocked in acquire
  std::atomic<int> page_size_{0};  // read at the first pass
};

// A connection borrowed from a pool, returned when this goes away. A
// transaction left open is rolled back first; a connection that cannot roll
// back is closed instead of returned.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept
      : pool_(std::move(other.pool_)), entry_(std::exchange(other.entry_, std::nullopt)) {}
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection* operator->() { return &entry_->connection; }
  Connection& operator*() { return entry_->connection; }
  explicit operator bool() const { return entry_.has_value(); }

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, Pool::Entry entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}
  void give_back();

  std::shared_ptr<Pool> pool_;
  std::optional<Pool::Entry> entry_;
};

// A transaction held across calls: it owns the pooled connection it runs
// on, so it may be moved between the calls that use it, and each call may
// run on another thread (one at a time). Dropped while open, it is rolled
// back and the connection goes back to its pool.
class HeldTransaction {
 public:
  // Begins `form` on `conn`; fails with the database's text, and the
  // connection goes back to its pool.
  static std::expected<HeldTransaction, std::string> begin(PooledConnection conn, TransactionForm form);

  HeldTransaction(HeldTransaction&& other) noexcept
      : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}
  HeldTransaction& operator=(HeldTransaction&& other) noexcept;
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  ~HeldTransaction() { rollback(); }

  // The connection the transaction runs on, while this has it.
  Connection& connection() { return *conn_; }
  // Open: begun, and neither committed nor rolled back.
  bool is_open() const { return open_; }

  // As Transaction::commit; the connection stays with this until it goes.
  std::expected<void, std::string> commit();
  // As Transaction::rollback.
  void rollback() noexcept;

 private:
  explicit HeldTransaction(PooledConnection conn) : conn_(std::move(conn)), open_(true) {}

  PooledConnection conn_;
  bool open_ = false;
};

// How far the opening of a pool slot has come. `unset`: nobody has begun to
// open it (a process that serves no database, a test of its own).
enum class PoolOpening { unset, opening, ready, failed };

// A pool that is set once, and that work can wait for while it is being
// opened: the till's bridge accepts commands before the LAN server's start
// has opened the pool on epos.db, and a command that comes in that window
// waits for the opening to end instead of failing.
//
// Invariants: the state only moves unset -> opening -> ready or failed
// (unset -> ready or failed directly too, for a setter that did not announce
// its opening; failed -> ready for a later opening that succeeded); the pool
// is set exactly when the state is ready; once ready, nothing changes; no
// waiter is registered unless the state is opening and waits are not stopped.
class PoolSlot {
 public:
  PoolSlot() = default;
  PoolSlot(const PoolSlot&) = delete;
  PoolSlot& operator=(const PoolSlot&) = delete;

  PoolOpening state() const;
  // The pool when ready, else null; never waits.
  std::shared_ptr<Pool> get() const;

  // The opening has begun: waits from now on wait for its end. Ignored
  // unless the state is unset.
  void begin_opening();
  // Ready with `pool`; false, and the first pool kept, for a null pool or
  // when one is set already.
  bool set(std::shared_ptr<Pool> pool);
  // The opening failed: every wait ends now, and later ones at once. Ignored
  // once ready.
  void fail();
  // The process is stopping: every wait ends now, and later ones at once,
  // whatever the state. Kept for good.
  void stop_waits();

  // The pool once it is ready. Null at once when nothing is opening it, its
  // opening failed or waits are stopped; null also when the opening has not
  // ended within `bound`, or as soon as waits are stopped. Waits on a timer
  // of the caller's executor, so it never blocks a thread.
  boost::asio::awaitable<std::shared_ptr<Pool>> wait(std::chrono::milliseconds bound);
  // The waits under way now.
  std::size_t waiting() const;

 private:
  struct Waiter;

  mutable std::mutex mutex_;
  PoolOpening state_ = PoolOpening::unset;
  bool waits_stopped_ = false;
  std::shared_ptr<Pool> pool_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// `DB_POOL`: the native pool on epos.db, set once, in a slot that the till's
// stop ends every wait of (common/process_threads.h). A second setting is
// ignored (returns false) and the first pool stays.
PoolSlot& db_pool_slot();
std::shared_ptr<Pool> db_pool();
bool set_db_pool(std::shared_ptr<Pool> pool);

inline constexpr std::string_view kPoolNotInitialised = "Database pool not initialised";

// How long a command that needs `DB_POOL` waits for it while it is being
// opened. An opening takes milliseconds; one that takes longer is held up
// (the file locked by another program), and the page is better answered
// than left waiting with it. A command past it is answered with
// kPoolNotInitialised.
inline constexpr std::chrono::milliseconds kPoolOpeningWait = std::chrono::seconds(5);

// `DB_POOL` once its opening has ended, waiting up to kPoolOpeningWait while
// it is under way; null when it is not there then.
boost::asio::awaitable<std::shared_ptr<Pool>> await_db_pool();

namespace detail {
template <class R>
struct IsExpected : std::false_type {};
template <class V>
struct IsExpected<std::expected<V, std::string>> : std::true_type {};
}  // namespace detail

// Takes a connection from `pool` and runs `fn(Connection&)` with it on the
// blocking pool, resuming on the caller's executor. `fn` returns
// std::expected<V, std::string>; a failure to get a connection comes back as
// that same type, and an unset pool as "Database pool not initialised".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> with_connection(std::shared_ptr<Pool> pool,
                                                                              F fn) {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(detail::IsExpected<R>::value,
                "with_connection needs a function giving std::expected<V, std::string>");
  // Not a coroutine: an unset pool is answered on the blocking pool too, which
  // keeps one path and costs nothing that matters.
  return run_blocking([pool = std::move(pool), fn = std::move(fn)]() mutable -> R {
    if (!pool) return std::unexpected(std::string(kPoolNotInitialised));
    auto conn = pool->acquire();
    RETURN_IF_ERROR(conn);
    return fn(**conn);
  });
}

// The same on `DB_POOL`; "Database pool not initialised" when it is unset.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> with_connection(F fn) {
  return with_connection(db_pool(), std::move(fn));
}

}  // namespace tavolin
