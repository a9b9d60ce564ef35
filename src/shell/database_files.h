#pragma once
// The database files in the application data folder: `epos.db` with its
// `-wal` and `-shm` files, and `diagnostics-snapshot.db`, the one-off copy the
// interface writes with "VACUUM INTO" between
// `prepare_diagnostics_snapshot_path` and `read_diagnostics_snapshot` and then
// uploads. All three run inline on the window thread and hold no file open
// beyond the single step.
#include "common/json.h"
#include "platform/desktop/app.h"
#include "platform/desktop/command.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tavolin::shell {

// Deletes `epos.db`, then its log files (their failures ignored); null on
// success. While the running till has the database open (`open_in_till`) it
// refuses with "Failed to delete database: the database is open in the
// running till" and deletes nothing: removing the files under a live pool
// leaves the server writing to an unlinked file and loses every later change.
// Other failures: "Failed to resolve app data dir: {}", "Failed to delete
// database: {}" (the log files are then left alone).
std::expected<Json, std::string> delete_database(const platform::AppHandle& app, bool open_in_till);

// The full path of the snapshot, after removing a leftover one. The folder is
// not created. Fails with "Failed to resolve app data dir: {}" or "Failed to
// remove stale snapshot: {}".
std::expected<Json, std::string> prepare_diagnostics_snapshot_path(const platform::AppHandle& app);

// The snapshot's bytes, after which the file is removed. The snapshot leaves
// the venue, so the token-signing secret is first erased from it (the live
// database is not touched); a snapshot that cannot be cleaned is not sent.
// Fails with "Failed to resolve app data dir: {}" or "Failed to read snapshot:
// {}", keeping the file. Blocks for as long as the snapshot takes to clean
// and read: on a venue's database that is long enough to freeze a window, so
// the command runs it through the next function.
std::expected<platform::RawBytes, std::string> read_diagnostics_snapshot(const platform::AppHandle& app);

// The same on the blocking pool, answered on the caller's executor.
boost::asio::awaitable<std::expected<platform::RawBytes, std::string>> read_diagnostics_snapshot_off_window(
    std::shared_ptr<platform::AppHandle> app);

// Where `diagnostics-snapshot.db` lies in `data_dir`.
std::filesystem::path diagnostics_snapshot_path(const std::filesystem::path& data_dir);

// Succeeds when `path` is a regular file or nothing at all (lstat: a link is
// not followed, even one to a missing file); fails with "it is a link or not
// a regular file", or the system's text when it cannot be looked at.
std::expected<void, std::string> check_plain_database_file(const std::filesystem::path& path);

// Takes group and other access away from the database at `db` and from its
// `-wal` and `-shm` files, each where it exists as a regular file owned by
// this process's user: a file made under a wider umask keeps its mode, and
// SQLite gives the log files the database's. A failure is logged, not
// reported; nothing else changes.
void narrow_database_files(const std::filesystem::path& db);

}  // namespace tavolin::shell
