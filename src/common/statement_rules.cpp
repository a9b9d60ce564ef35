#include "common/statement_rules.h"

#include "common/settings.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace tavolin {
namespace detail {

// Kept as the connection's client data, so SQLite frees it when the
// connection is finally closed: after the last statement still held
// elsewhere, which may yet consult the authorizer.
struct ConnectionGuard {
  std::filesystem::path vacuum_into_target;  // lexically normal, or empty
  // Set while the connection compiles a statement of its caller. An ATTACH
  // the authorizer meets at any other time is the one SQLite runs inside a
  // VACUUM, whose file is the copy's destination ("" for a plain VACUUM).
  bool compiling = false;
  bool shared = false;
  // The pragma whose refusal failed the compilation under way, if any.
  std::optional<std::string> refused_pragma;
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

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Pragmas a shared connection runs with an argument: those that read what
// the argument names, those that write the file's own header fields, and
// one whose setting its transaction ends.
bool allowed_with_argument(std::string_view pragma) {
  static constexpr std::array<std::string_view, 13> kAllowed = {
      "table_info",   "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
      "index_list",   "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
      "user_version", "application_id",   "defer_foreign_keys"};
  return std::ranges::any_of(kAllowed, [&](std::string_view allowed) { return same_word(pragma, allowed); });
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

int authorize(void* data, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (action == SQLITE_PRAGMA) {
    // arg1 is the pragma's name, arg2 its argument (none when it only reads).
    if (!guard->shared || arg2 == nullptr || allowed_with_argument(arg1 ? arg1 : "")) return SQLITE_OK;
    guard->refused_pragma = arg1 ? arg1 : "";
    return SQLITE_DENY;
  }
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  if (guard->compiling) return SQLITE_DENY;
  // arg1 is the file an ATTACH names.
  const std::string_view name = arg1 ? arg1 : "";
  if (name.empty()) return SQLITE_OK;
  const std::filesystem::path target = std::filesystem::path(name).lexically_normal();
  const bool allowed =
      !guard->vacuum_into_target.empty() && target.is_absolute() && target == guard->vacuum_into_target;
  return allowed ? SQLITE_OK : SQLITE_DENY;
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
  if (!guard || !guard->refused_pragma || sqlite3_extended_errcode(db) != SQLITE_AUTH) return std::nullopt;
  return pragma_refusal(*guard->refused_pragma);
}

Compiling::Compiling(sqlite3* db) : guard_(guard_of(db)) {
  if (guard_) {
    guard_->compiling = true;
    guard_->refused_pragma.reset();
  }
}

Compiling::~Compiling() {
  if (guard_) guard_->compiling = false;
}

}  // namespace detail

bool holds_nul(std::string_view sql) { return sql.find('\0') != std::string_view::npos; }

std::string_view first_keyword(std::string_view sql) {
  std::size_t at = 0;
  while (at < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[at]);
    if (std::isspace(c) != 0 || c == ';') {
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
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end])) != 0) ++end;
  return sql.substr(at, end - at);
}

bool is_transaction_control(std::string_view sql) {
  // In SQLite's grammar these words begin transaction control and nothing
  // else.
  static constexpr std::array<std::string_view, 6> kControl = {"BEGIN",    "COMMIT",    "END",
                                                               "ROLLBACK", "SAVEPOINT", "RELEASE"};
  const std::string_view word = first_keyword(sql);
  return std::ranges::any_of(kControl,
                             [&](std::string_view control) { return detail::same_word(word, control); });
}

void interrupt_running_statement(sqlite3* db) { sqlite3_interrupt(db); }

bool last_interrupted(const Connection& conn) { return sqlite3_errcode(conn.handle()) == SQLITE_INTERRUPT; }

TransactionStep transaction_step(Connection& conn, std::string_view sql) {
  sqlite3* db = conn.handle();
  auto* guard = detail::guard_of(db);
  if (!guard) return TransactionStep::none;
  // SQLite names the step to the authorizer as it compiles the statement;
  // the guard's own authorizer is back before anything else compiles.
  TransactionStep step = TransactionStep::none;
  auto probe = [](void* data, int action, const char* what, const char*, const char*, const char*) {
    if (action == SQLITE_TRANSACTION && what != nullptr) {
      const std::string_view word = what;
      *static_cast<TransactionStep*>(data) = word == "BEGIN"    ? TransactionStep::begin
                                             : word == "COMMIT" ? TransactionStep::commit
                                                                : TransactionStep::rollback;
    }
    return SQLITE_OK;
  };
  sqlite3_set_authorizer(db, probe, &step);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    step = TransactionStep::none;
  }
  sqlite3_finalize(stmt);
  sqlite3_set_authorizer(db, detail::authorize, guard);
  return step;
}

void allow_vacuum_into(Connection& conn, const std::filesystem::path& target) {
  if (auto* guard = detail::guard_of(conn.handle())) guard->vacuum_into_target = target.lexically_normal();
}

void share_connection(Connection& conn) {
  if (auto* guard = detail::guard_of(conn.handle())) guard->shared = true;
}

std::string pragma_refusal(std::string_view name) {
  return database_error(
      SQLITE_AUTH,
      fmt::format("not authorized: PRAGMA {} would change this shared connection for whoever uses it next",
                  name));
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

bool stopped_by_time_limit(const Connection& conn) {
  const auto* guard = detail::guard_of(conn.handle());
  return guard && guard->expired;
}

std::int64_t changes_since(const Connection& conn, std::int64_t total_before) {
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // which a statement that wrote no row would otherwise answer as its own;
  // the running total alone would also count what triggers and cascades
  // changed.
  return conn.total_changes() == total_before ? 0 : sqlite3_changes64(conn.handle());
}

}  // namespace tavolin
