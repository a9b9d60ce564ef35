#pragma once
// The SQL plug-in: the page's own connections to databases in the data
// folder.
//
//   "plugin:sql|load"    {db}                 -> db, as given
//   "plugin:sql|execute" {db, query, values?} -> [rows changed, last row id]
//   "plugin:sql|select"  {db, query, values?} -> [{column: value, ...}, ...]
//   "plugin:sql|close"   {db?}                -> true (no db: every loaded one)
//
// A db reads "sqlite:" and a plain file name in the data folder ("epos.db",
// "epos-training.db"): no folder separators, no "." or "..", no NUL, no ':'
// (so no URI forms and no ":memory:"), and none of SQLite's own companion
// files (-wal, -shm, -journal). The file must be a regular file of the
// folder, or not exist yet: a link (even one to a missing file) is refused
// as the database opens, "database {db} is not a file of the data folder:
// it is a link or not a regular file". "sqlite:epos.db" is loaded at start;
// it is the till's own database, opened as the native pool opens it, a link
// followed.
//
// Each loaded database has one connection of its own, apart from the native
// pool, and the page's statements run on it one at a time in the order the
// page sent them, so a transaction the page begins there ("BEGIN IMMEDIATE"
// under its hold of the writer lock) is the one its later statements run in
// and its COMMIT or ROLLBACK ends, and its reads see its own uncommitted
// writes. They run on threads of their own (Runtime::page_database_pool),
// never on the database's pool that the LAN's reads need. Each statement runs
// under the statement time limit (common/statement_rules.h); one stopped by
// it rolls back the transaction the page had open there. A transaction the
// page leaves holding the database's write lock is ended by the watchdog
// (shell/write_lock.h), ahead of the page's statements queued there, the one
// running in it interrupted; one that has only read is left open. Once the
// till has ended a transaction of the page's either way, the page's
// statements on that database that could store any of it (a write outside a
// transaction, a savepoint) are refused ("The till rolled back the
// transaction open on {db} (...); nothing of it was stored, and its
// statements are refused until the page ends it with ROLLBACK") until the
// page ends it: its ROLLBACK answers as ever, its COMMIT fails ("... so it
// cannot be committed"), and a BEGIN starts the next transaction. Reads run
// meanwhile; a second load ends nothing. The connections have the native pool's
// settings (common/db.h) and the rules of a connection of its own (common/statement_rules.h): unlike the
// pool's, they keep the page's temp objects, transaction control and pragmas, and "VACUUM INTO" may write
// the diagnostics snapshot, which the interface makes that way. Values cross by the rules of
// common/sql_params.h. A db that is not loaded fails with "database {db} not loaded"; a missing or mistyped
// argument with "invalid args `{name}` for command `{command}`".
#include "platform/desktop/command.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::shell {

// Loads "sqlite:epos.db" from `data_dir`: its connection opens at once, on
// the database's own worker. Called once at set-up, after the files' modes
// are narrowed; a later call is ignored.
void preload_sql_databases(const std::filesystem::path& data_dir);

// Rolls back the transaction the page left holding the write lock of each
// loaded database: every one (`begun_before` none), or those that took it
// before `begun_before` (by the system clock's steady time). Each runs on its
// database's worker next, before the page's statements queued there, and
// interrupts the one running in that transaction; each is logged at
// warning level.
void roll_back_page_transactions(std::optional<std::chrono::steady_clock::time_point> begun_before);

// Serves `call` (one of the four commands above, by the part after the bar)
// and returns true, or returns false without replying for another name.
// Called on the window thread, in the order the page's calls arrive; the
// answer comes from the database's worker. `data_dir` is where the page's
// databases are.
bool serve_sql_command(std::string_view command, platform::CommandCall& call,
                       const std::expected<std::filesystem::path, std::string>& data_dir);

}  // namespace tavolin::shell
