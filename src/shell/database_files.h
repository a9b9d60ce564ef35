#pragma once
// The database files in the application data folder: `epos.db` with its
// `-wal` and `-shm` files, and `diagnostics-snapshot.db`, the one-off copy the
// interface writes with "VACUUM INTO" between
// `prepare_diagnostics_snapshot_path` and `read_diagnostics_snapshot` and then
// uploads. All three run inline on the window thread and hold no file open
// beyond the single step.
#include "common/json.h"
#include "platform/app.h"
#include "platform/command.h"

#include <expected>
#include <string>

namespace tavolin::shell {

using platform::CommandCall;
using platform::CommandResult;
using platform::CommandValue;
using platform::RawBytes;
using platform::to_command_result;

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
// {}", keeping the file.
std::expected<RawBytes, std::string> read_diagnostics_snapshot(const platform::AppHandle& app);

}  // namespace tavolin::shell
