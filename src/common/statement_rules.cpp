#include "common/statement_rules.h"

#include <sqlite3.h>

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
};

namespace {

constexpr const char* kGuardKey = "tavolin.connection_guard";

ConnectionGuard* guard_of(sqlite3* db) {
  return db ? static_cast<ConnectionGuard*>(sqlite3_get_clientdata(db, kGuardKey)) : nullptr;
}

int authorize(void* data, int action, const char* file, const char*, const char*, const char*) {
  const auto* guard = static_cast<const ConnectionGuard*>(data);
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  if (action != SQLITE_ATTACH) return SQLITE_OK;
  if (guard->compiling) return SQLITE_DENY;
  const std::string_view name = file ? file : "";
  if (name.empty()) return SQLITE_OK;
  const std::filesystem::path target = std::filesystem::path(name).lexically_normal();
  const bool allowed =
      !guard->vacuum_into_target.empty() && target.is_absolute() && target == guard->vacuum_into_target;
  return allowed ? SQLITE_OK : SQLITE_DENY;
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
  return {};
}

Compiling::Compiling(sqlite3* db) : guard_(guard_of(db)) {
  if (guard_) guard_->compiling = true;
}

Compiling::~Compiling() {
  if (guard_) guard_->compiling = false;
}

}  // namespace detail

bool holds_nul(std::string_view sql) { return sql.find('\0') != std::string_view::npos; }

void allow_vacuum_into(Connection& conn, const std::filesystem::path& target) {
  if (auto* guard = detail::guard_of(conn.handle())) guard->vacuum_into_target = target.lexically_normal();
}

std::int64_t changes_since(const Connection& conn, std::int64_t total_before) {
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // which a statement that wrote no row would otherwise answer as its own;
  // the running total alone would also count what triggers and cascades
  // changed.
  return conn.total_changes() == total_before ? 0 : sqlite3_changes64(conn.handle());
}

}  // namespace tavolin
