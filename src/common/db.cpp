#include "common/db.h"

#include "common/ascii.h"
#include "common/async_completion.h"
#include "common/checkpoint.h"
#include "common/log.h"
#include "common/process_threads.h"
#include "common/propagate.h"
#include "common/statement_rules.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <list>
#include <unordered_map>
#include <unordered_set>

namespace tavolin {

namespace {

std::string error_of(sqlite3* db) { return database_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

// Syncs the main database file of `db` as SQLite's checkpoints do, through
// the file's own methods; a failure is logged and left for the next pass.
void sync_database_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods) {
    return;
  }
  if (const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    log_warn("tavolin_epos_lib::db", "Syncing the database file failed: {}",
             database_error(rc, sqlite3_errstr(rc)));
  }
}

// Asks the kernel to bring each stretch of the file at `path` into the page
// cache, reading what is not there in the background.
void read_ahead(const char* path, const std::vector<LogStretch>& stretches) {
  if (stretches.empty()) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (const LogStretch& stretch : stretches) {
    (void)::posix_fadvise(fd, stretch.offset, stretch.length, POSIX_FADV_WILLNEED);
  }
  ::close(fd);
}

std::string mismatch(std::string_view column, const SqlValue& found, std::string_view wanted) {
  return fmt::format("mismatched types; column `{}` holds {}, expected {}", column, storage_class_name(found),
                     wanted);
}

bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_ascii_digit); }

// The first keyword of `sql`, after white space, comments and semicolons.
std::string_view first_keyword(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    if (is_ascii_space(sql[at]) || sql[at] == ';') {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      at = sql.find('\n', at);
      if (at == std::string_view::npos) return {};
    } else if (sql.substr(at, 2) == "/*") {
      at = sql.find("*/", at + 2);
      if (at == std::string_view::npos) return {};
      at += 2;
    } else {
      break;
    }
  }
  std::size_t end = at;
  while (end < sql.size() && is_ascii_alpha(sql[end])) ++end;
  return sql.substr(at, end - at);
}

// Statements worth keeping: data and transaction control, never schema
// changes or pragmas. Only a choice of what to keep: what a statement may
// do is the authorizer's to decide (common/statement_rules.h).
bool worth_keeping(std::string_view sql) {
  static constexpr std::array<std::string_view, 13> kKept = {
      "SELECT", "INSERT", "UPDATE", "DELETE",   "REPLACE",   "WITH",   "VALUES",
      "BEGIN",  "COMMIT", "END",    "ROLLBACK", "SAVEPOINT", "RELEASE"};
  const std::string_view word = first_keyword(sql);
  return std::ranges::any_of(kKept, [&](std::string_view kept) { return iequals_ascii(word, kept); });
}

// Whether running `stmt` (of text `sql`) may change what names resolve to:
// everything but data, transaction control and reading pragmas.
bool may_change_schema(sqlite3_stmt* stmt, std::string_view sql) {
  if (worth_keeping(sql)) return false;
  const std::string_view word = first_keyword(sql);
  return sqlite3_stmt_readonly(stmt) == 0 || iequals_ascii(word, "ATTACH") || iequals_ascii(word, "DETACH");
}

}  // namespace

// The kept statement of one text: idle in its cache, or handed out.
struct CachedStatement {
  std::string sql;
  bool interface = false;  // compiled under the interface's rules
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<const std::vector<std::string>> names;
  int names_compiled = -1;
  // Out of the index: compiled before a schema change seen since, or its
  // cache closed. Finalized when it comes back.
  bool stale = false;
  std::list<CachedStatement>::iterator self;  // its place in its list
};

// The prepared statements of one connection kept for reuse, one per text,
// plus the hashes of texts prepared once (a text is kept from its second
// preparation on). A kept statement handed out stays where it is, marked as
// out, so that nobody else is handed it meanwhile and it goes back without
// a look-up or an allocation; a second holder of the text at once gets a
// statement of its own, finalized when it goes. Each look-up hashes its text
// once.
//
// Schema changes. SQLite compiles a statement made before a schema change
// again only at its next step, so its column names read before that would be
// the old ones. A statement that may change the schema (`may_change_schema`)
// therefore drops every idle statement, when it is prepared and again when it
// is given back (it has a home and no slot for that); statements out at the
// time are finalized when they come back. Another connection's schema change
// is learnt at the next read, as without the cache.
class StatementCache {
 public:
  // A text with its hash, computed once per look-up, and whether it is the
  // interface's: a statement compiled for the till is never handed to the
  // interface, which would run it without the interface's rules, nor the
  // other way round.
  struct Key {
    std::string_view text;
    std::size_t hash;
    bool interface = false;
    bool operator==(const Key& other) const { return interface == other.interface && text == other.text; }
  };
  static Key key_of(std::string_view sql, bool interface) {
    return {sql, std::hash<std::string_view>{}(sql) ^ static_cast<std::size_t>(interface), interface};
  }

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // Hands the idle statement of `key` out into `into` (its handle, slot and
  // column names); false when there is none idle.
  bool take(const Key& key, Statement& into) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    CachedStatement& kept = *found->second;
    if (kept.stmt == nullptr) return false;  // out now
    into.stmt_ = std::exchange(kept.stmt, nullptr);
    into.slot_ = &kept;
    into.names_ = std::move(kept.names);
    into.names_compiled_ = kept.names_compiled;
    out_.splice(out_.end(), idle_, kept.self);
    return true;
  }

  // Whether a statement of `key` should be kept once used.
  bool admits(const Key& key) {
    if (closed_ || capacity_ == 0 || !worth_keeping(key.text)) return false;
    if (seen_.contains(key.hash)) return true;
    // A flood of one-off texts only forgets the older sightings.
    if (seen_.size() >= kSeenBound) seen_.clear();
    seen_.insert(key.hash);
    return false;
  }

  // Makes the statement of `into`, just prepared from `key`'s text, the kept
  // statement of that text, out with `into`; false (nothing changed) when the
  // text has one already, out with another holder.
  bool adopt(const Key& key, Statement& into) {
    if (closed_ || index_.contains(key)) return false;
    CachedStatement& kept = out_.emplace_back();
    kept.self = std::prev(out_.end());
    kept.sql = std::string(key.text);
    kept.interface = key.interface;
    index_.emplace(Key{kept.sql, key.hash, key.interface}, kept.self);
    into.slot_ = &kept;
    return true;
  }

  // Finalizes every idle statement; those out now are finalized when given
  // back.
  void schema_changed() noexcept {
    index_.clear();
    for (CachedStatement& out : out_) out.stale = true;
    drop_idle();
  }

  // Takes back what `from` holds: its kept statement, reset and with its
  // bindings cleared, unless stale; a statement that may have changed the
  // schema is finalized and drops what is idle.
  void give_back(Statement& from) noexcept {
    sqlite3_stmt* stmt = from.stmt_;
    CachedStatement* kept = std::exchange(from.slot_, nullptr);
    if (kept == nullptr) {
      sqlite3_finalize(stmt);
      schema_changed();
      return;
    }
    if (kept->stale) {
      sqlite3_finalize(stmt);
      out_.erase(kept->self);
      return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    kept->stmt = stmt;
    kept->names = std::move(from.names_);
    kept->names_compiled = from.names_compiled_;
    idle_.splice(idle_.begin(), out_, kept->self);
    while (idle_.size() > capacity_) {
      CachedStatement& last = idle_.back();
      index_.erase(key_of(last.sql, last.interface));
      sqlite3_finalize(last.stmt);
      idle_.pop_back();
    }
  }

  // Finalizes every idle statement; statements given back later are finalized
  // at once. Runs before the connection closes.
  void close() noexcept {
    closed_ = true;
    schema_changed();
  }

  std::size_t size() const { return idle_.size(); }

 private:
  void drop_idle() noexcept {
    for (const CachedStatement& entry : idle_) sqlite3_finalize(entry.stmt);
    idle_.clear();
  }

  static constexpr std::size_t kSeenBound = 1024;
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
  };

  std::size_t capacity_;
  bool closed_ = false;
  std::list<CachedStatement> idle_;  // most recently used first
  std::list<CachedStatement> out_;   // handed out
  // Every kept statement that is not stale, idle or out; keys view their texts.
  std::unordered_map<Key, std::list<CachedStatement>::iterator, KeyHash> index_;
  std::unordered_set<std::size_t> seen_;
};

std::string_view storage_class_name(const SqlValue& value) {
  static constexpr std::string_view names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
  return names[value.index()];
}

std::string database_error(int extended_code, std::string_view message) {
  return fmt::format("error returned from database: (code: {}) {}", extended_code, message);
}

std::string deferred_foreign_key_error() {
  return database_error(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
}

std::string changed_rows_error(std::int64_t expected, std::int64_t changed) {
  return fmt::format("Expected the statement to change exactly {} row(s) but it changed {}", expected,
                     changed);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::move(other.home_)),
      slot_(std::exchange(other.slot_, nullptr)),
      names_(std::move(other.names_)),
      names_compiled_(other.names_compiled_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
    slot_ = std::exchange(other.slot_, nullptr);
    names_ = std::move(other.names_);
    names_compiled_ = other.names_compiled_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ != nullptr && home_) {
    home_->give_back(*this);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
  home_.reset();
  names_.reset();
}

std::expected<void, std::string> Statement::bind(int index, const SqlValue& value) {
  return bind_value(index, value, false);
}

std::expected<void, std::string> Statement::bind_value(int index, const SqlValue& value, bool borrowed) {
  if (stmt_ == nullptr) return {};
  const sqlite3_destructor_type copy = borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT;
  int rc = SQLITE_OK;
  switch (value.index()) {
    case 0: rc = sqlite3_bind_null(stmt_, index); break;
    case 1: rc = sqlite3_bind_int64(stmt_, index, std::get<1>(value)); break;
    case 2: rc = sqlite3_bind_double(stmt_, index, std::get<2>(value)); break;
    case 3: {
      const auto& text = std::get<3>(value);
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), copy, SQLITE_UTF8);
      break;
    }
    case 4: {
      const auto& blob = std::get<4>(value);
      rc = sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), copy);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_));
  return {};
}

std::expected<void, std::string> Statement::bind_all(const std::vector<SqlValue>& params) {
  return bind_values(params, false);
}

std::expected<void, std::string> Statement::bind_values(const std::vector<SqlValue>& params, bool borrowed) {
  if (stmt_ == nullptr) return {};
  sqlite3_clear_bindings(stmt_);
  const int count = sqlite3_bind_parameter_count(stmt_);
  for (int index = 1; index <= count; ++index) {
    // SQLite already numbers ? and ?NNN the way we want; $NNN is a named
    // parameter to it, so its number is read from the name.
    std::size_t value_number = static_cast<std::size_t>(index);
    if (const char* raw = sqlite3_bind_parameter_name(stmt_, index)) {
      std::string_view name(raw);
      if (name.front() == '$') {
        auto digits = name.substr(1);
        if (!all_digits(digits)) {
          return std::unexpected(
              fmt::format("parameters with non-integer names are not currently supported: {}", name));
        }
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value_number);
        if (ec != std::errc{}) value_number = 0;
      } else if (name.front() != '?') {
        return std::unexpected(fmt::format("unsupported SQL parameter format: {}", name));
      }
    }
    if (value_number == 0 || value_number > params.size()) continue;
    if (auto bound = bind_value(index, params[value_number - 1], borrowed); !bound) return bound;
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_));
}

void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string_view Statement::column_name(int index) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return name ? name : "";
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  // The text first: its length counts the bytes of the form it converted to.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

std::string_view Statement::sql() const {
  const char* sql = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return sql ? sql : "";
}

SqlValue Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(stmt_, index)};
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
      return std::vector<std::uint8_t>(data, data + size);
    }
    default: return std::monostate{};
  }
}

std::shared_ptr<const std::vector<std::string>> Statement::names() const {
  // SQLite counts the times it compiled the statement again; the names of an
  // earlier compilation may be another table's.
  const int compiled = stmt_ ? sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
  if (names_ && names_compiled_ == compiled) return names_;
  auto names = std::make_shared<std::vector<std::string>>();
  const int count = column_count();
  names->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names->emplace_back(column_name(i));
  names_ = std::move(names);
  names_compiled_ = compiled;
  return names_;
}

std::expected<Rows, std::string> Statement::collect() {
  // The names are read after the first step: a statement compiled before a
  // schema change is compiled again there, and may have other columns.
  auto more = step();
  RETURN_IF_ERROR(more);
  Rows rows(names());
  const int count = column_count();
  while (*more) {
    std::vector<SqlValue> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(column(i));
    rows.push_back(std::move(values));
    more = step();
    RETURN_IF_ERROR(more);
  }
  return rows;
}

// ---- Row ----

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {}

const SqlValue* Row::find(std::size_t index) const {
  return index < values_.size() ? &values_[index] : nullptr;
}

const SqlValue* Row::find(std::string_view name) const {
  auto it = std::ranges::find(*names_, name);
  if (it == names_->end()) return nullptr;
  return find(static_cast<std::size_t>(it - names_->begin()));
}

namespace {

template <class Key>
std::string column_label(const Key& key) {
  if constexpr (std::is_same_v<Key, std::size_t>) {
    return std::to_string(key);
  } else {
    return std::string(key);
  }
}

template <std::size_t Alternative, class Key>
auto typed(const Row& row, const Key& key, std::string_view wanted)
    -> std::expected<std::variant_alternative_t<Alternative, SqlValue>, std::string> {
  const SqlValue* value = row.find(key);
  if (value == nullptr) return std::unexpected(fmt::format("no column `{}`", column_label(key)));
  if (value->index() != Alternative) return std::unexpected(mismatch(column_label(key), *value, wanted));
  return std::get<Alternative>(*value);
}

template <class Key>
std::expected<double, std::string> typed_double(const Row& row, const Key& key) {
  const SqlValue* value = row.find(key);
  if (value == nullptr) return std::unexpected(fmt::format("no column `{}`", column_label(key)));
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(value)) return *d;
  return std::unexpected(mismatch(column_label(key), *value, "REAL"));
}

}  // namespace

bool Row::is_null(std::size_t index) const {
  const SqlValue* value = find(index);
  return value == nullptr || std::holds_alternative<std::monostate>(*value);
}
bool Row::is_null(std::string_view name) const {
  const SqlValue* value = find(name);
  return value == nullptr || std::holds_alternative<std::monostate>(*value);
}
std::expected<std::string, std::string> Row::get_text(std::size_t index) const {
  return typed<3>(*this, index, "TEXT");
}
std::expected<std::string, std::string> Row::get_text(std::string_view name) const {
  return typed<3>(*this, name, "TEXT");
}
std::expected<std::int64_t, std::string> Row::get_int(std::size_t index) const {
  return typed<1>(*this, index, "INTEGER");
}
std::expected<std::int64_t, std::string> Row::get_int(std::string_view name) const {
  return typed<1>(*this, name, "INTEGER");
}
std::expected<double, std::string> Row::get_double(std::size_t index) const {
  return typed_double(*this, index);
}
std::expected<double, std::string> Row::get_double(std::string_view name) const {
  return typed_double(*this, name);
}
std::expected<std::vector<std::uint8_t>, std::string> Row::get_blob(std::size_t index) const {
  return typed<4>(*this, index, "BLOB");
}
std::expected<std::vector<std::uint8_t>, std::string> Row::get_blob(std::string_view name) const {
  return typed<4>(*this, name, "BLOB");
}

// ---- Connection ----

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path,
                                                        const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX: the pool hands a connection to one thread at a time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.string().c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = db ? error_of(db) : database_error(rc, sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  Connection conn(db, options.statement_cache_capacity);
  auto guarded = detail::guard_connection(db);
  RETURN_IF_ERROR(guarded);
  // Two connections turning a new file to WAL at once can find each other
  // holding the lock the other needs; SQLite then answers "database is
  // locked" at once rather than through the busy handler, since waiting
  // could never end. The pragma has let go of its locks by then, so it is
  // tried again, within the busy timeout.
  const auto give_up = std::chrono::steady_clock::now() + options.busy_timeout;
  for (;;) {
    // journal_mode answers with a row, so it is read rather than executed.
    auto done = conn.query("PRAGMA journal_mode = WAL");
    if (done) break;
    if ((sqlite3_extended_errcode(db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(std::move(done.error()));
    }
    sqlite3_sleep(1);
  }
  for (std::string_view pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    auto done = conn.query(pragma);
    RETURN_IF_ERROR(done);
  }
  return conn;
}

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_(std::make_shared<StatementCache>(cache_capacity)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Kept statements first: sqlite3_close_v2 would otherwise leave the
  // connection open until they were finalized. Statements still held
  // elsewhere keep it open until they go away, as before.
  if (cache_) cache_->close();
  cache_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string Connection::last_error() const {
  if (auto refused = detail::refusal_text(db_)) return std::move(*refused);
  return error_of(db_);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->size() : 0; }

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  return prepare_statement(sql, false);
}

std::expected<Statement, std::string> Connection::prepare_single(std::string_view sql) {
  return prepare_statement(sql, true);
}

std::expected<Statement, std::string> Connection::prepare_statement(std::string_view sql, bool single) {
  if (holds_nul(sql)) return std::unexpected(std::string(kNulInStatement));
  const detail::Compiling compiling(db_);
  // Only texts that are one whole statement are kept, so a kept statement
  // serves both callers without looking at the rest of the text again.
  const auto key = cache_ ? StatementCache::key_of(sql, detail::compiling_for_interface(db_))
                          : StatementCache::Key{sql, 0};
  if (cache_) {
    Statement kept(db_, nullptr);
    if (cache_->take(key, kept)) {
      kept.home_ = cache_;
      return kept;
    }
  }
  const bool keep = cache_ && cache_->admits(key);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const unsigned flags = keep ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(last_error());
  }
  Statement first(db_, raw);
  const char* end = sql.data() + sql.size();
  bool whole = tail == nullptr || tail == end;
  if (single) {
    // SQLite prepares a rest of only whitespace, comments and semicolons to
    // no statement; anything else (even a rest it cannot prepare) is a
    // second one.
    while (tail != nullptr && tail < end) {
      sqlite3_stmt* next = nullptr;
      const char* after = nullptr;
      const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, &after);
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || next != nullptr) return std::unexpected(std::string(kMoreThanOneStatement));
      if (after == tail) break;
      tail = after;
    }
    whole = true;
  }
  if (keep && whole && raw != nullptr) {
    // A second holder of the text at once keeps a statement of its own.
    if (cache_->adopt(key, first)) first.home_ = cache_;
  } else if (cache_ && raw != nullptr && may_change_schema(raw, sql)) {
    cache_->schema_changed();
    first.home_ = cache_;  // without a slot: see StatementCache
  }
  return first;
}

std::expected<void, std::string> Connection::execute(std::string_view sql,
                                                     const std::vector<SqlValue>& params) {
  auto changed = changes(sql, params);
  RETURN_IF_ERROR(changed);
  return {};
}

std::expected<std::int64_t, std::string> Connection::changes(std::string_view sql,
                                                             const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  RETURN_IF_ERROR(stmt);
  auto bound = stmt->bind_values(params, true);
  RETURN_IF_ERROR(bound);
  const std::int64_t total_before = total_changes();
  for (;;) {
    auto more = stmt->step();
    RETURN_IF_ERROR(more);
    if (!*more) break;
  }
  return changes_since(*this, total_before);
}

std::expected<void, std::string> Connection::execute_exactly(std::int64_t rows, std::string_view sql,
                                                             const std::vector<SqlValue>& params) {
  auto changed = changes(sql, params);
  RETURN_IF_ERROR(changed);
  if (*changed != rows) return std::unexpected(changed_rows_error(rows, *changed));
  return {};
}

std::expected<void, std::string> Connection::execute_one(std::string_view sql,
                                                         const std::vector<SqlValue>& params) {
  return execute_exactly(1, sql, params);
}

std::expected<void, std::string> Connection::execute_batch(std::string_view sql) {
  if (holds_nul(sql)) return std::unexpected(std::string(kNulInStatement));
  // SQLite copies a text that does not end in NUL within the length it is
  // given, on every statement of it: handed the whole rest each time, a long
  // batch would be copied once per statement. One copy that ends in its NUL,
  // counted in the length, is read in place.
  const std::string text(sql);
  const char* rest = text.c_str();
  const char* end = rest + text.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int prepared = SQLITE_OK;
    {
      const detail::Compiling compiling(db_);
      prepared = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest) + 1, &raw, &tail);
    }
    if (prepared != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(last_error());
    }
    Statement stmt(db_, raw);
    if (cache_ && raw != nullptr && may_change_schema(raw, std::string_view(rest, end - rest))) {
      cache_->schema_changed();
      stmt.home_ = cache_;  // without a slot: see StatementCache
    }
    for (;;) {
      auto more = stmt.step();
      RETURN_IF_ERROR(more);
      if (!*more) break;
    }
    rest = tail;
  }
  return {};
}

std::expected<Rows, std::string> Connection::query(std::string_view sql,
                                                   const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  RETURN_IF_ERROR(stmt);
  auto bound = stmt->bind_values(params, true);
  RETURN_IF_ERROR(bound);
  return stmt->collect();
}

std::expected<std::optional<Row>, std::string> Connection::query_optional(
    std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  RETURN_IF_ERROR(stmt);
  auto bound = stmt->bind_values(params, true);
  RETURN_IF_ERROR(bound);
  auto more = stmt->step();
  RETURN_IF_ERROR(more);
  if (!*more) return std::optional<Row>{};
  const int count = stmt->column_count();
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(stmt->column(i));
  return std::optional<Row>(Row(stmt->names(), std::move(values)));
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

bool Connection::in_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::holds_write_lock() const { return sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE; }

int Connection::deferred_foreign_key_violations() const {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0);
  return current;
}

namespace {

// The transaction slots of one connection, kept as SQLite client data so that
// they go with the connection whatever holds it.
constexpr const char* kTransactionSlotsName = "tavolin.transaction_slots";

struct TransactionSlots {
  sqlite3* db = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<TransactionSlot>>> slots;  // a handful
};

void on_rollback(void* slots) {
  for (auto& [name, slot] : static_cast<TransactionSlots*>(slots)->slots) slot->rolled_back();
}

void drop_transaction_slots(void* data) {
  auto* slots = static_cast<TransactionSlots*>(data);
  // SQLite rolls back an open transaction only after dropping its client data.
  sqlite3_rollback_hook(slots->db, nullptr, nullptr);
  delete slots;
}

std::optional<unsigned> data_version(sqlite3* db) {
  unsigned version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return version;
}

}  // namespace

TransactionSlot* Connection::attach_transaction_slot(std::string_view name, TransactionSlot* (*make)()) {
  auto* slots = static_cast<TransactionSlots*>(sqlite3_get_clientdata(db_, kTransactionSlotsName));
  if (slots == nullptr) {
    auto* fresh = new TransactionSlots{db_, {}};
    // SQLite deletes them when the connection closes, or at once when it
    // cannot keep them (out of memory).
    if (sqlite3_set_clientdata(db_, kTransactionSlotsName, fresh, drop_transaction_slots) != SQLITE_OK) {
      return nullptr;
    }
    sqlite3_rollback_hook(db_, on_rollback, fresh);
    slots = fresh;
  }
  for (auto& [slot_name, slot] : slots->slots) {
    if (slot_name == name) return slot.get();
  }
  slots->slots.emplace_back(std::string(name), std::unique_ptr<TransactionSlot>(make()));
  return slots->slots.back().second.get();
}

void TransactionSlot::keep(const Connection& conn) {
  auto version = data_version(conn.handle());
  if (!version) return;
  kept_ = true;
  total_changes_ = conn.total_changes();
  data_version_ = *version;
}

bool TransactionSlot::take(const Connection& conn) {
  const bool still_good =
      kept_ && total_changes_ == conn.total_changes() && data_version(conn.handle()) == data_version_;
  kept_ = false;
  return still_good;
}

void PlainConnection::Close::operator()(sqlite3* db) const noexcept { sqlite3_close(db); }

std::expected<PlainConnection, std::string> PlainConnection::open_existing(
    const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  PlainConnection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return conn;
}

std::expected<void, std::string> PlainConnection::execute(std::string_view sql) {
  if (sqlite3_exec(db_.get(), std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
  return {};
}

std::expected<std::int64_t, std::string> PlainConnection::query_int(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, &sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
  return sqlite3_column_int64(stmt.get(), 0);
}

// ---- Transaction ----

namespace {

// A statement that reads the database and always gives a row: a `read`
// transaction's first read, which fixes what the transaction sees.
constexpr std::string_view kFirstReadSql = "SELECT max(rowid) FROM sqlite_schema";

constexpr std::string_view kSavepointSql = "SAVEPOINT mutation";
constexpr std::string_view kReleaseSql = "RELEASE mutation";
constexpr std::string_view kRollbackToSql = "ROLLBACK TO mutation";

}  // namespace

std::expected<void, std::string> Transaction::begin_on(Connection& conn, TransactionForm form) {
  auto begun = conn.execute(form == TransactionForm::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  RETURN_IF_ERROR(begun);
  if (form == TransactionForm::read) {
    if (auto read = conn.execute(kFirstReadSql); !read) {
      rollback_on(conn);
      return read;
    }
  }
  return {};
}

std::expected<void, std::string> Transaction::commit_on(Connection& conn) {
  auto done = conn.execute("COMMIT");
  if (!done) rollback_on(conn);
  return done;
}

void Transaction::rollback_on(Connection& conn) noexcept {
  if (!conn.in_autocommit()) (void)conn.execute("ROLLBACK");
}

std::expected<Transaction, std::string> Transaction::begin(Connection& conn, TransactionForm form) {
  auto begun = begin_on(conn, form);
  RETURN_IF_ERROR(begun);
  return Transaction(conn);
}

std::expected<void, std::string> Transaction::commit() {
  if (!conn_) return std::unexpected(std::string("transaction already finished"));
  Connection& conn = *std::exchange(conn_, nullptr);
  return commit_on(conn);
}

void Transaction::rollback() noexcept {
  if (!conn_) return;
  rollback_on(*std::exchange(conn_, nullptr));
}

std::expected<HeldTransaction, std::string> HeldTransaction::begin(PooledConnection conn,
                                                                   TransactionForm form) {
  assert(conn);
  auto begun = Transaction::begin_on(*conn, form);
  RETURN_IF_ERROR(begun);
  return HeldTransaction(std::move(conn));
}

HeldTransaction& HeldTransaction::operator=(HeldTransaction&& other) noexcept {
  if (this != &other) {
    rollback();
    conn_ = std::move(other.conn_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

std::expected<void, std::string> HeldTransaction::commit() {
  if (!open_) return std::unexpected(std::string("transaction already finished"));
  open_ = false;
  return Transaction::commit_on(*conn_);
}

void HeldTransaction::rollback() noexcept {
  if (!std::exchange(open_, false)) return;
  assert(conn_);
  Transaction::rollback_on(*conn_);
}

std::expected<void, std::string> Savepoints::open() { return run(open_, kSavepointSql); }
std::expected<void, std::string> Savepoints::release() { return run(release_, kReleaseSql); }
std::expected<void, std::string> Savepoints::roll_back() { return run(roll_back_, kRollbackToSql); }

std::expected<void, std::string> Savepoints::run(std::optional<Statement>& held, std::string_view sql) {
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

// ---- Pool ----

Pool::Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() = default;

std::expected<std::shared_ptr<Pool>, std::string> Pool::open(std::filesystem::path path,
                                                             PoolOptions options) {
  options.max_connections = std::max<std::size_t>(1, options.max_connections);
  std::shared_ptr<Pool> pool(new Pool(std::move(path), options));
  if (options.checkpoint_frames > 0) {
    // Holds the pool weakly: the pool owns it, and a checkpoint due while the
    // pool goes away just does not run.
    pool->checkpointer_ = std::make_unique<WalCheckpointer>(
        options.checkpoint_frames,
        [weak = std::weak_ptr<Pool>(pool)](bool may_wait, const std::function<void()>& copying) {
          auto alive = weak.lock();
          return alive ? alive->checkpoint(may_wait, copying) : std::optional<std::size_t>(0);
        });
  }
  auto first = pool->open_entry();
  RETURN_IF_ERROR(first);
  pool->open_ = 1;
  pool->idle_.push_back(std::move(*first));
  return pool;
}

std::expected<Pool::Entry, std::string> Pool::open_entry() const {
  auto conn = Connection::open(path_, options_.connection);
  RETURN_IF_ERROR(conn);
  // Whoever takes it next finds it as it was opened.
  share_connection(*conn);
  if (checkpointer_) checkpointer_->watch(conn->handle());
  const auto now = std::chrono::steady_clock::now();
  return Entry{std::move(*conn), now, now};
}

bool Pool::expired(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  return now - entry.created >= options_.max_lifetime || now - entry.idle_since >= options_.idle_timeout;
}

std::expected<PooledConnection, std::string> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Most recently returned first: the warmest connection.
    while (!idle_.empty()) {
      Entry entry = std::move(idle_.back());
      idle_.pop_back();
      if (!expired(entry, now)) return PooledConnection(shared_from_this(), std::move(entry));
      --open_;
      lock.unlock();
      { Entry closing = std::move(entry); }  // closes outside the lock
      lock.lock();
    }
    if (open_ < options_.max_connections) {
      ++open_;
      lock.unlock();
      auto entry = open_entry();
      lock.lock();
      if (entry) return PooledConnection(shared_from_this(), std::move(*entry));
      --open_;
      freed_.notify_one();
      return std::unexpected(std::move(entry.error()));
    }
    ++waiting_;
    const auto woken = freed_.wait_until(lock, deadline);
    --waiting_;
    if (woken == std::cv_status::timeout && idle_.empty() && open_ >= options_.max_connections) {
      return std::unexpected(std::string("pool timed out while waiting for an open connection"));
    }
  }
}

std::optional<PooledConnection> Pool::try_acquire_spare() {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  const std::size_t openable = options_.max_connections - std::min(open_, options_.max_connections);
  if (waiting_ > 0 || idle_.size() + openable < 2) return std::nullopt;
  if (idle_.empty()) {
    // Every open connection is taken but the pool may open two more: one for
    // this work, one left for the next caller. Waiting instead for one to
    // come back would leave a checkpoint due for as long as the pool is
    // this busy.
    ++open_;
    lock.unlock();
    auto entry = open_entry();
    if (entry) return PooledConnection(shared_from_this(), std::move(*entry));
    lock.lock();
    --open_;
    freed_.notify_one();
    return std::nullopt;
  }
  // The coldest idle connection: the next caller gets the warmest.
  Entry entry = std::move(idle_.front());
  idle_.erase(idle_.begin());
  if (!expired(entry, now)) return PooledConnection(shared_from_this(), std::move(entry));
  --open_;
  lock.unlock();
  return std::nullopt;  // closed as `entry` goes, outside the lock
}

std::optional<std::size_t> Pool::checkpoint(bool may_wait, const std::function<void()>& copying) {
  std::optional<PooledConnection> conn;
  if (may_wait) {
    auto taken = acquire();
    if (!taken) {
      log_warn("tavolin_epos_lib::db", "Checkpoint of the write-ahead log found no connection: {}",
               taken.error());
      return 0;  // the next commit past the threshold asks again
    }
    conn.emplace(std::move(*taken));
  } else {
    conn = try_acquire_spare();
    if (!conn) return std::nullopt;
  }
  copying();
  int log_frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2((*conn)->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    log_warn("tavolin_epos_lib::db", "Checkpoint of the write-ahead log failed: {}",
             error_of((*conn)->handle()));
  }
  // SQLite syncs the database file only when a checkpoint copies the whole
  // log. A pass that copies part of it leaves its pages unsynced, and they
  // pile up until the catch-up that restarts the log, whose sync then writes
  // them all while the writer's turn waits: tens of milliseconds on a large
  // file. Synced here, beside the writes, that sync finds only the pages
  // copied since the last pass.
  if (rc == SQLITE_OK && copied > 0 && copied < log_frames) sync_database_file((*conn)->handle());
  if (rc == SQLITE_OK) read_log_ahead(**conn, log_frames, copied);
  return static_cast<std::size_t>(std::max(copied, 0));
}

void Pool::read_log_ahead(Connection& conn, int log_frames, int copied) {
  int page_size = page_size_.load(std::memory_order_relaxed);
  if (page_size == 0) {
    auto row = conn.query_optional("PRAGMA page_size");
    if (!row || !*row) return;
    auto size = (*row)->get_int(0);
    if (!size || *size <= 0) return;
    page_size = static_cast<int>(*size);
    page_size_.store(page_size, std::memory_order_relaxed);
  }
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (!file || !*file) return;  // a temporary database has no log of its own
  const char* log = sqlite3_filename_wal(file);
  if (!log || !*log) return;
  read_ahead(log, log_read_ahead(log_frames, copied, page_size, options_.checkpoint_frames));
}

std::uint64_t Pool::checkpoints() const { return checkpointer_ ? checkpointer_->checkpoints() : 0; }

void Pool::give_back(Entry entry) {
  const auto now = std::chrono::steady_clock::now();
  bool keep = now - entry.created < options_.max_lifetime;
  if (keep && !entry.connection.in_autocommit()) {
    // A transaction abandoned by its holder never reaches the next borrower.
    keep = entry.connection.execute("ROLLBACK").has_value();
  }
  entry.idle_since = now;
  {
    std::lock_guard lock(mutex_);
    if (keep) {
      idle_.push_back(std::move(entry));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  if (checkpointer_) checkpointer_->connection_freed();
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    entry_ = std::exchange(other.entry_, std::nullopt);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (entry_ && pool_) pool_->give_back(std::move(*entry_));
  entry_.reset();
  pool_.reset();
}

// ---- DB_POOL ----

// One wait for a slot's opening. Its end comes from the slot (set, fail,
// stop) or from its timer, whichever is first; the coroutine's handler may
// be stored after either, so the end is recorded and a handler stored late
// is called at once.
struct PoolSlot::Waiter {
  std::mutex mutex;
  bool ended = false;
  detail::Completion<> resume;  // the waiting coroutine's, once stored

  void end() {
    detail::Completion<> ready;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      ready = std::exchange(resume, nullptr);
    }
    if (ready) ready();
  }

  template <class Handler>
  void store(Handler handler) {
    auto completion = detail::posting_completion<>(std::move(handler));
    {
      std::lock_guard lock(mutex);
      if (!ended) {
        resume = std::move(completion);
        return;
      }
    }
    completion();
  }
};

PoolOpening PoolSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<Pool> PoolSlot::get() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

void PoolSlot::begin_opening() {
  std::lock_guard lock(mutex_);
  if (state_ == PoolOpening::unset) state_ = PoolOpening::opening;
}

bool PoolSlot::set(std::shared_ptr<Pool> pool) {
  std::vector<std::shared_ptr<Waiter>> ended;
  {
    std::lock_guard lock(mutex_);
    if (!pool || pool_) return false;
    pool_ = std::move(pool);
    state_ = PoolOpening::ready;
    ended = std::exchange(waiters_, {});  // ended once the lock is let go
  }
  for (auto& waiter : ended) waiter->end();
  return true;
}

void PoolSlot::fail() {
  std::vector<std::shared_ptr<Waiter>> ended;
  {
    std::lock_guard lock(mutex_);
    if (state_ == PoolOpening::ready) return;
    state_ = PoolOpening::failed;
    ended = std::exchange(waiters_, {});  // ended once the lock is let go
  }
  for (auto& waiter : ended) waiter->end();
}

void PoolSlot::stop_waits() {
  std::vector<std::shared_ptr<Waiter>> ended;
  {
    std::lock_guard lock(mutex_);
    waits_stopped_ = true;
    ended = std::exchange(waiters_, {});  // ended once the lock is let go
  }
  for (auto& waiter : ended) waiter->end();
}

boost::asio::awaitable<std::shared_ptr<Pool>> PoolSlot::wait(std::chrono::milliseconds bound) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (state_ != PoolOpening::opening || waits_stopped_) co_return pool_;
    waiters_.push_back(waiter);
  }
  // Destroyed as the wait ends, which cancels it: its handler then finds the
  // wait ended already.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
  timer.async_wait([waiter](boost::system::error_code) { waiter->end(); });
  auto initiation = [waiter](auto handler) { waiter->store(std::move(handler)); };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  std::lock_guard lock(mutex_);
  std::erase(waiters_, waiter);  // still there when the bound ran out
  co_return pool_;
}

std::size_t PoolSlot::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

PoolSlot& db_pool_slot() {
  static PoolSlot* slot = [] {
    auto* made = new PoolSlot();  // lives until the process ends
    // A command waiting for the opening must not hold the till's stop.
    enrol_process_threads(
        "database pool waits", [made] { made->stop_waits(); }, [] {});
    return made;
  }();
  return *slot;
}

std::shared_ptr<Pool> db_pool() { return db_pool_slot().get(); }

bool set_db_pool(std::shared_ptr<Pool> pool) { return db_pool_slot().set(std::move(pool)); }

boost::asio::awaitable<std::shared_ptr<Pool>> await_db_pool() {
  return db_pool_slot().wait(kPoolOpeningWait);
}

}  // namespace tavolin
