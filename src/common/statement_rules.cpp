#include "common/statement_rules.h"

#include "common/settings.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

namespace tavolin {
namespace detail {

// Kept as the connection's client data, so SQLite frees it when the
// connection is finally closed: after the last statement still held
// elsewhere, which may yet consult the authorizer.
struct ConnectionGuard {
  sqlite3* db = nullptr;                     // the connection it guards
  std::filesystem::path vacuum_into_target;  // lexically normal, or empty
  // Set while the connection compiles a statement of its caller. An ATTACH
  // the authorizer meets at any other time is the one SQLite runs inside a
  // VACUUM, whose file is the copy's destination ("" for a plain VACUUM);
  // the other actions it meets then are of SQLite's own statements inside
  // the one running (a VACUUM's copy, an optimize's ANALYZE) or of the
  // running one compiled again, which was decided when it was first
  // compiled.
  bool compiling = false;
  bool shared = false;
  // Set while an InterfaceStatement lives.
  bool interface = false;
  // Whether the rules denied an action since the InterfaceStatement began.
  bool denied = false;
  // The clear text of the refusal that failed the compilation under way, if
  // the rules gave one.
  std::optional<std::string> refusal;
  // Set by a StatementTimeLimit: the processor time its statements may
  // still spend, and once the clock was first read (`armed`), the thread's
  // processor time then and the one at which its statements are stopped.
  bool limited = false;
  int fired = 0;  // times the progress handler came while not armed
  bool armed = false;
  std::chrono::nanoseconds cpu_left{0};
  std::chrono::nanoseconds cpu_started{0};
  std::chrono::nanoseconds cpu_deadline{0};
  bool expired = false;
};

namespace {

constexpr const char* kGuardKey = "tavolin.connection_guard";
// Virtual machine steps between two looks at the clock: a few microseconds
// of work, so a look costs nothing that shows, and a statement is stopped
// within a few microseconds of its limit.
constexpr int kProgressSteps = 1000;

ConnectionGuard* guard_of(sqlite3* db) {
  return db ? static_cast<ConnectionGuard*>(sqlite3_get_clientdata(db, kGuardKey)) : nullptr;
}

// What one kind of connection does with one action of the interface's
// statements.
enum class Rule : std::uint8_t {
  allowed,
  in_main,          // allowed when it names the database main (or none)
  shared_pragmas,   // the pragmas of a shared connection (statement_rules.h)
  temp_refused,     // a TEMP object would stay with the shared connection
  control_refused,  // would begin or end the till's transaction
  file_refused,     // another file: SQLite's own "not authorized"
  refused,
};

struct ActionRule {
  std::string_view name;  // as the refusal's text names it
  Rule shared;
  Rule own;
};

// By SQLite's action code, SQLITE_COPY (0) to SQLITE_RECURSIVE (33); a code
// past the end is refused on every kind.
constexpr std::array<ActionRule, 34> kPolicy = {{
    {"COPY", Rule::refused, Rule::refused},
    {"CREATE INDEX", Rule::in_main, Rule::allowed},
    {"CREATE TABLE", Rule::in_main, Rule::allowed},
    {"CREATE TEMP INDEX", Rule::temp_refused, Rule::allowed},
    {"CREATE TEMP TABLE", Rule::temp_refused, Rule::allowed},
    {"CREATE TEMP TRIGGER", Rule::temp_refused, Rule::allowed},
    {"CREATE TEMP VIEW", Rule::temp_refused, Rule::allowed},
    {"CREATE TRIGGER", Rule::in_main, Rule::allowed},
    {"CREATE VIEW", Rule::in_main, Rule::allowed},
    {"DELETE", Rule::in_main, Rule::allowed},
    {"DROP INDEX", Rule::in_main, Rule::allowed},
    {"DROP TABLE", Rule::in_main, Rule::allowed},
    {"DROP TEMP INDEX", Rule::temp_refused, Rule::allowed},
    {"DROP TEMP TABLE", Rule::temp_refused, Rule::allowed},
    {"DROP TEMP TRIGGER", Rule::temp_refused, Rule::allowed},
    {"DROP TEMP VIEW", Rule::temp_refused, Rule::allowed},
    {"DROP TRIGGER", Rule::in_main, Rule::allowed},
    {"DROP VIEW", Rule::in_main, Rule::allowed},
    {"INSERT", Rule::in_main, Rule::allowed},
    {"PRAGMA", Rule::shared_pragmas, Rule::allowed},
    {"READ", Rule::in_main, Rule::allowed},
    {"SELECT", Rule::allowed, Rule::allowed},
    {"TRANSACTION", Rule::control_refused, Rule::allowed},
    {"UPDATE", Rule::in_main, Rule::allowed},
    {"ATTACH", Rule::file_refused, Rule::file_refused},
    {"DETACH", Rule::file_refused, Rule::file_refused},
    {"ALTER TABLE", Rule::in_main, Rule::allowed},
    {"REINDEX", Rule::in_main, Rule::allowed},
    {"ANALYZE", Rule::in_main, Rule::allowed},
    {"CREATE VIRTUAL TABLE", Rule::in_main, Rule::allowed},
    {"DROP VIRTUAL TABLE", Rule::in_main, Rule::allowed},
    {"FUNCTION", Rule::allowed, Rule::allowed},
    {"SAVEPOINT", Rule::allowed, Rule::allowed},
    {"RECURSIVE", Rule::allowed, Rule::allowed},
}};
static_assert(SQLITE_CREATE_TEMP_TABLE == 4 && SQLITE_PRAGMA == 19 && SQLITE_ATTACH == 24 &&
              SQLITE_SAVEPOINT == 32 && SQLITE_RECURSIVE == 33);

bool same_name(const char* a, std::string_view b) {
  // SQLite's own comparison folds ASCII letters only, whatever the locale.
  return a != nullptr && std::strlen(a) == b.size() &&
         sqlite3_strnicmp(a, b.data(), static_cast<int>(b.size())) == 0;
}

// Pragmas a shared connection runs with an argument: those that read what
// the argument names, those that write the file's own header fields, one
// whose setting its transaction ends, and those that tidy the file and
// leave the connection as it was.
bool allowed_with_argument(const char* pragma) {
  static constexpr std::array<std::string_view, 16> kAllowed = {
      "table_info",         "table_xinfo",    "table_list",       "index_info",
      "index_xinfo",        "index_list",     "foreign_key_list", "foreign_key_check",
      "integrity_check",    "quick_check",    "user_version",     "application_id",
      "defer_foreign_keys", "wal_checkpoint", "optimize",         "incremental_vacuum"};
  return std::ranges::any_of(kAllowed, [&](std::string_view allowed) { return same_name(pragma, allowed); });
}

// Pragmas that would set how the database file itself is laid out, rather
// than this connection.
bool sets_the_file(const char* pragma) {
  static constexpr std::array<std::string_view, 5> kFile = {"schema_version", "page_size", "auto_vacuum",
                                                            "default_cache_size", "encoding"};
  return std::ranges::any_of(kFile, [&](std::string_view file) { return same_name(pragma, file); });
}

std::string not_authorized(std::string_view why) {
  return database_error(SQLITE_AUTH, fmt::format("not authorized: {}", why));
}

// Nothing when `action` is allowed; otherwise the text to answer, empty for
// SQLite's own.
// `in_transaction` says whether the connection is inside a transaction as
// the statement compiles.
std::optional<std::string> decide(bool shared, bool in_transaction, int action, const char* arg1,
                                  const char* arg2, const char* database) {
  if (action < 0 || static_cast<std::size_t>(action) >= kPolicy.size()) {
    return not_authorized(fmt::format("action {} is not one the interface's statements may take", action));
  }
  const ActionRule& rule = kPolicy[static_cast<std::size_t>(action)];
  switch (shared ? rule.shared : rule.own) {
    case Rule::allowed: return std::nullopt;
    case Rule::in_main: {
      // ALTER TABLE names its database first; the others last.
      const char* named = action == SQLITE_ALTER_TABLE ? arg1 : database;
      if (named == nullptr || std::string_view(named) == "main") return std::nullopt;
      // The temp schema's own table: SQLite reads and rewrites it in an
      // ALTER TABLE in main (for temp triggers and views naming what it
      // renames), and writes it first when it creates a temp object, which
      // the CREATE TEMP action after it refuses. Nobody else may write it,
      // and on a shared connection it holds nothing.
      if (std::string_view(named) == "temp" &&
          (same_name(arg1, "sqlite_temp_master") || same_name(arg1, "sqlite_temp_schema") ||
           same_name(arg1, "sqlite_master") || same_name(arg1, "sqlite_schema"))) {
        return std::nullopt;
      }
      const char* object = action == SQLITE_ALTER_TABLE ? arg2 : arg1;
      return not_authorized(
          fmt::format("{} {} in {}: on this shared connection the interface's statements "
                      "reach the database main only",
                      rule.name, object ? object : "", named));
    }
    case Rule::shared_pragmas:
      // arg1 is the pragma's name, arg2 its argument (none when it only reads).
      if (arg2 == nullptr || allowed_with_argument(arg1)) return std::nullopt;
      // SQLite sets foreign_keys as the pragma compiles, and leaves it as it
      // is inside a transaction: there the pragma that a migration's table
      // rebuild carries changes nothing of the connection.
      if (in_transaction && same_name(arg1, "foreign_keys")) return std::nullopt;
      if (sets_the_file(arg1)) {
        return not_authorized(
            fmt::format("PRAGMA {} would change how the database file is kept, which is the till's to set",
                        arg1 ? arg1 : ""));
      }
      return pragma_refusal(arg1 ? arg1 : "");
    case Rule::temp_refused:
      return not_authorized(
          fmt::format("{} {} would stay with this shared connection, before the database's own "
                      "tables, for whoever uses it next",
                      rule.name, arg1 ? arg1 : ""));
    case Rule::control_refused: return std::string(kTransactionControlRefused);
    case Rule::file_refused: return std::string();
    case Rule::refused: break;
  }
  return not_authorized(
      fmt::format("{} is not among what the interface's statements may do here", rule.name));
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// SQLite's own work inside a running statement: only the copy of a VACUUM
// INTO reaches a file, and only the allowed one.
bool allowed_while_running(const ConnectionGuard& guard, int action, const char* arg1) {
  if (action == SQLITE_DETACH) return false;
  if (action != SQLITE_ATTACH) return true;
  // arg1 is the file an ATTACH names.
  const std::string_view name = arg1 ? arg1 : "";
  if (name.empty()) return true;
  const std::filesystem::path target = std::filesystem::path(name).lexically_normal();
  return !guard.vacuum_into_target.empty() && target.is_absolute() && target == guard.vacuum_into_target;
}

int authorize(void* data, int action, const char* arg1, const char* arg2, const char* database, const char*) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (!guard->compiling) {
    if (allowed_while_running(*guard, action, arg1)) return SQLITE_OK;
    guard->denied = true;
    return SQLITE_DENY;
  }
  if (!guard->interface && action != SQLITE_ATTACH && action != SQLITE_DETACH) return SQLITE_OK;
  auto refusal = decide(guard->shared, sqlite3_get_autocommit(guard->db) == 0, action, arg1, arg2, database);
  if (!refusal) return SQLITE_OK;
  guard->denied = true;
  if (!refusal->empty()) guard->refusal = std::move(*refusal);
  return SQLITE_DENY;
}

// Whether the statements under the guard's limit have spent it; the first
// look dates the limit's start.
bool past_limit(ConnectionGuard& guard) {
  if (guard.expired) return true;
  const auto now = thread_cpu_time();
  if (!guard.armed) {
    guard.armed = true;
    guard.cpu_started = now;
    guard.cpu_deadline = now + guard.cpu_left;
  }
  if (now >= guard.cpu_deadline) guard.expired = true;
  return guard.expired;
}

int on_progress(void* data) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (!guard->limited) return 0;
  // SQLite counts a statement's steps over all its runs, and the till keeps
  // its statements compiled: a short one that runs again and again fires the
  // handler now and then on its way through. Only the second firing under one
  // limit shows work of a thousand steps or more under it.
  if (!guard->armed && !guard->expired && ++guard->fired < 2) return 0;
  // SQLITE_INTERRUPT; an open write transaction is rolled back by it.
  return past_limit(*guard) ? 1 : 0;
}

}  // namespace

std::expected<void, std::string> guard_connection(sqlite3* db) {
  auto* guard = new ConnectionGuard();
  guard->db = db;
  if (const int rc = sqlite3_set_clientdata(db, kGuardKey, guard,
                                            [](void* p) { delete static_cast<ConnectionGuard*>(p); });
      rc != SQLITE_OK) {
    delete guard;
    return std::unexpected(database_error(rc, sqlite3_errstr(rc)));
  }
  if (const int rc = sqlite3_set_authorizer(db, authorize, guard); rc != SQLITE_OK) {
    return std::unexpected(database_error(rc, sqlite3_errstr(rc)));
  }
  sqlite3_progress_handler(db, kProgressSteps, on_progress, guard);
  return {};
}

std::optional<std::string> refusal_text(sqlite3* db) {
  auto* guard = guard_of(db);
  if (!guard || !guard->refusal || sqlite3_extended_errcode(db) != SQLITE_AUTH) return std::nullopt;
  return guard->refusal;
}

bool compiling_for_interface(sqlite3* db) {
  auto* guard = guard_of(db);
  return guard && guard->interface;
}

Compiling::Compiling(sqlite3* db) : guard_(guard_of(db)) {
  if (guard_) {
    guard_->compiling = true;
    guard_->refusal.reset();
  }
}

Compiling::~Compiling() {
  if (guard_) guard_->compiling = false;
}

}  // namespace detail

bool holds_nul(std::string_view sql) { return sql.find('\0') != std::string_view::npos; }

void interrupt_running_statement(sqlite3* db) { sqlite3_interrupt(db); }

bool last_interrupted(const Connection& conn) { return sqlite3_errcode(conn.handle()) == SQLITE_INTERRUPT; }

StatementEffect statement_effect(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.handle();
  auto* guard = detail::guard_of(db);
  if (!guard) return StatementEffect::other;
  // SQLite names what the statement does to the authorizer as it compiles
  // it; the guard's own authorizer is back before anything else compiles.
  struct Probe {
    StatementEffect control = StatementEffect::reads;
    bool savepoint = false;
  } probe;
  auto look = [](void* data, int action, const char* what, const char* argument, const char*, const char*) {
    auto& seen = *static_cast<Probe*>(data);
    if (action == SQLITE_PRAGMA && argument != nullptr) return SQLITE_DENY;
    if (action == SQLITE_SAVEPOINT) seen.savepoint = true;
    if (action == SQLITE_TRANSACTION && what != nullptr) {
      const std::string_view word = what;
      seen.control = word == "BEGIN"    ? StatementEffect::begin
                     : word == "COMMIT" ? StatementEffect::commit
                                        : StatementEffect::rollback;
    }
    return SQLITE_OK;
  };
  sqlite3_set_authorizer(db, look, &probe);
  sqlite3_stmt* stmt = nullptr;
  const bool compiled =
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK;
  // SQLite counts transaction control and savepoints as read-only: they
  // write nothing themselves, only say when the writes around them count.
  StatementEffect effect = StatementEffect::other;
  if (compiled && probe.control != StatementEffect::reads) {
    effect = probe.control;
  } else if (compiled && !probe.savepoint && (stmt == nullptr || sqlite3_stmt_readonly(stmt) != 0)) {
    effect = StatementEffect::reads;
  }
  sqlite3_finalize(stmt);
  sqlite3_set_authorizer(db, detail::authorize, guard);
  return effect;
}

void allow_vacuum_into(Connection& conn, const std::filesystem::path& target) {
  if (auto* guard = detail::guard_of(conn.handle())) guard->vacuum_into_target = target.lexically_normal();
}

void share_connection(Connection& conn) {
  if (auto* guard = detail::guard_of(conn.handle())) guard->shared = true;
}

std::string pragma_refusal(std::string_view name) {
  return detail::not_authorized(
      fmt::format("PRAGMA {} would change this shared connection for whoever uses it next", name));
}

InterfaceStatement::InterfaceStatement(Connection& conn)
    : conn_(conn), guard_(detail::guard_of(conn.handle())) {
  if (!guard_) return;
  assert(!guard_->interface && "one statement of the interface at a time per connection");
  guard_->interface = true;
  guard_->denied = false;
}

InterfaceStatement::~InterfaceStatement() {
  if (guard_) guard_->interface = false;
}

std::optional<StatementFailure> InterfaceStatement::refused_before(std::string_view sql) const {
  if (holds_nul(sql)) return StatementFailure{StatementFailureKind::refused, std::string(kNulInStatement)};
  // Only a transaction the till began keeps a savepoint from committing, and
  // the statements from being committed one by one.
  if (guard_ && guard_->shared && conn_.in_autocommit()) {
    return StatementFailure{StatementFailureKind::refused, std::string(kOutsideTheTillsTransaction)};
  }
  return std::nullopt;
}

StatementFailure InterfaceStatement::failure(std::string error) const {
  const bool refused = (guard_ && guard_->denied) || error == kMoreThanOneStatement;
  return StatementFailure{refused ? StatementFailureKind::refused : StatementFailureKind::database,
                          std::move(error)};
}

std::chrono::milliseconds statement_time_limit() {
  static const std::chrono::milliseconds limit = [] {
    constexpr std::chrono::milliseconds kDefault{10000};
    const auto text = read_setting(Setting::statement_time_limit);
    if (!text) return kDefault;
    std::int64_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc{} || end != text->data() + text->size() || ms < 1) return kDefault;
    return std::chrono::milliseconds(ms);
  }();
  return limit;
}

std::string time_limit_error(std::chrono::milliseconds limit) {
  return database_error(
      SQLITE_INTERRUPT,
      fmt::format("interrupted: the statement ran past its limit of {} ms of processor time", limit.count()));
}

StatementTimeLimit::StatementTimeLimit(Connection& conn, std::chrono::milliseconds limit)
    : guard_(detail::guard_of(conn.handle())), own_(limit), budget_(&own_) {
  arm();
}

StatementTimeLimit::StatementTimeLimit(Connection& conn, TimeBudget& budget)
    : guard_(detail::guard_of(conn.handle())), own_(std::chrono::milliseconds::zero()), budget_(&budget) {
  arm();
}

void StatementTimeLimit::arm() {
  if (!guard_) return;
  guard_->limited = true;
  guard_->fired = 0;
  guard_->armed = false;  // the clock is first read where the limit is first looked at
  guard_->expired = budget_->spent();
  guard_->cpu_left = budget_->left_;
}

StatementTimeLimit::~StatementTimeLimit() {
  if (!guard_) return;
  if (guard_->expired) {
    budget_->left_ = std::chrono::nanoseconds::zero();
  } else if (guard_->armed && budget_ != &own_) {  // its own budget ends with it
    budget_->left_ -= detail::thread_cpu_time() - guard_->cpu_started;
  }
  guard_->limited = false;
  guard_->armed = false;
}

bool StatementTimeLimit::expired() const { return guard_ && guard_->expired; }

bool StatementTimeLimit::check() { return guard_ && detail::past_limit(*guard_); }

std::int64_t changes_since(const Connection& conn, std::int64_t total_before) {
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // which a statement that wrote no row would otherwise answer as its own;
  // the running total alone would also count what triggers and cascades
  // changed.
  return conn.total_changes() == total_before ? 0 : sqlite3_changes64(conn.handle());
}

}  // namespace tavolin
