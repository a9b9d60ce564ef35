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
// - The count a statement answers is that of the rows it inserted, updated
//   or deleted itself (`changes_since`).
#include "common/db.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;

namespace tavolin {

inline constexpr std::string_view kNulInStatement =
    "The SQL text holds a NUL character; nothing of it was run";

// True when `sql` holds a NUL and must be refused.
bool holds_nul(std::string_view sql);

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

struct ConnectionGuard;

// Installs the refusals above on a newly opened connection; fails with
// SQLite's text.
std::expected<void, std::string> guard_connection(sqlite3* db);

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
