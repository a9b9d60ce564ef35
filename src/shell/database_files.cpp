/*
 * Deletes the till's database, prepares and reads the diagnostics snapshot, and checks and
 * tightens the files' permissions. The snapshot is handled in two calls: the first clears the path
 * and returns it for the copy to be written, the second erases the signing secret, loads the bytes
 * and removes the file. Nothing is remembered between the calls except the file itself, at the
 * path both get from `diagnostics_snapshot_path`. Failures come back as text, each step adding its
 * own prefix to the system's or SQLite's reason.
 */
#include "shell/database_files.h"

#include "common/db.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/propagate.h"
#include "common/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace tavolin::shell {

using platform::RawBytes;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabaseFile = "epos.db";
constexpr const char* kSnapshotFile = "diagnostics-snapshot.db";

std::expected<fs::path, std::string> data_dir(const platform::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("Failed to resolve app data dir: " + dir.error());
  return dir;
}

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const fs::path& path) {
  // The deleter closes the file on every return below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(os_error_text({errno, std::generic_category()}));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64 * 1024];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.insert(bytes.end(), buffer, buffer + n);
    // A short read means the end or an error, which `ferror` tells apart after the loop. A file of
    // exactly 65536 bytes fills the buffer once, then a read of 0 ends it.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::unexpected(os_error_text({errno, std::generic_category()}));
  return bytes;
}

std::expected<void, std::string> check_readable(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::unexpected(os_error_text({errno, std::generic_category()}));
  std::fclose(file);
  return {};
}

// Erases the `jwt_secret` row so that its bytes are gone from the file, not
// merely unlinked: secure_delete zeroes the freed cell and VACUUM rewrites the
// file without free pages. A snapshot without the table is left as it is.
std::expected<void, std::string> erase_signing_secret(const fs::path& snapshot) {
  auto db = PlainConnection::open_existing(snapshot);
  RETURN_IF_ERROR(db);
  // Reading the schema first also refuses a file that is no database at all.
  auto holds = db->query_int(
      "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'server_config')");
  RETURN_IF_ERROR(holds);
  // Without the table there is no row to erase, so the snapshot is not rewritten.
  if (*holds == 0) return {};
  // A rollback journal keeps every change inside the one file that is sent.
  for (const char* sql : {"PRAGMA journal_mode = DELETE", "PRAGMA secure_delete = ON",
                          "DELETE FROM server_config WHERE key = 'jwt_secret'", "VACUUM"}) {
    // The order counts: `secure_delete` has to be on before the DELETE it governs, and VACUUM
    // comes last to drop the pages the DELETE freed. A failing statement ends the work, and the
    // caller then sends nothing.
    auto done = db->execute(sql);
    RETURN_IF_ERROR(done);
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> delete_database(const platform::AppHandle& app, bool open_in_till) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  if (open_in_till)
    return std::unexpected(
        std::string("Failed to delete database: the database is open in the running till"));
  std::error_code error;
  // Removing a file that does not exist is no error to `fs::remove`, so deleting an absent
  // database succeeds.
  fs::remove(*dir / kDatabaseFile, error);
  if (error) return std::unexpected("Failed to delete database: " + os_error_text(error));
  // The log files go only after the database is gone: the `-wal` file can hold committed changes
  // that `epos.db` lacks, and a database that could not be removed still needs them.
  fs::remove(*dir / "epos.db-wal", error);
  fs::remove(*dir / "epos.db-shm", error);
  return Json(nullptr);
}

fs::path diagnostics_snapshot_path(const fs::path& data_dir) { return data_dir / kSnapshotFile; }

std::expected<void, std::string> check_plain_database_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file passes. Any other error, such as a folder that may not be searched,
    // leaves unknown what lies at the path and is refused.
    if (errno == ENOENT) return {};
    return std::unexpected(os_error_text({errno, std::generic_category()}));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is a link or not a regular file"));
  return {};
}

void narrow_database_files(const fs::path& db) {
  // The empty suffix is the database itself. Each file is judged alone, so a missing `-wal` does
  // not keep `-shm` from being narrowed.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db.string() + suffix;
    struct stat st {};
    // lstat: a link is left alone, and so is whatever it points at.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) continue;
    // The mask keeps the owner's bits as they are and adds none: 0644 becomes 0600, and 0400 would
    // have been skipped above as already private.
    if (::chmod(path.c_str(), st.st_mode & S_IRWXU) != 0) {
      log_warn("tavolin_epos_lib::shell::database_files", "Failed to make {} private: {}", path,
               os_error_text({errno, std::generic_category()}));
    }
  }
}

std::expected<Json, std::string> prepare_diagnostics_snapshot_path(const platform::AppHandle& app) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path snapshot = diagnostics_snapshot_path(*dir);
  std::error_code error;
  // "VACUUM INTO" refuses a target that already has content, so a leftover from an interrupted
  // upload would block the next snapshot. No leftover is no error.
  fs::remove(snapshot, error);
  if (error) return std::unexpected("Failed to remove stale snapshot: " + os_error_text(error));
  return Json(snapshot.string());
}

std::expected<RawBytes, std::string> read_diagnostics_snapshot(const platform::AppHandle& app) {
  auto dir = data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  const fs::path snapshot = diagnostics_snapshot_path(*dir);
  // Opening first gives a missing or unreadable file the operating system's
  // own text rather than SQLite's.
  if (auto readable = check_readable(snapshot); !readable)
    return std::unexpected("Failed to read snapshot: " + readable.error());
  if (auto erased = erase_signing_secret(snapshot); !erased)
    return std::unexpected("Failed to read snapshot: " + erased.error());
  // Read only after the erasing has succeeded, so these are the bytes of the rewritten file. The
  // whole snapshot is held in memory.
  auto bytes = read_file_bytes(snapshot);
  if (!bytes) return std::unexpected("Failed to read snapshot: " + bytes.error());
  // The bytes are already in hand, so a failed removal does not fail the call; a snapshot left
  // behind is removed by the next prepare.
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    fs::remove(fs::path(snapshot.string() + suffix), ignored);
  return RawBytes{std::move(*bytes)};
}

boost::asio::awaitable<std::expected<RawBytes, std::string>> read_diagnostics_snapshot_off_window(
    std::shared_ptr<platform::AppHandle> app) {
  // The work holds its own share of the handle, which keeps it alive on the worker thread whatever
  // the caller does with its copy.
  auto read = [app = std::move(app)] { return read_diagnostics_snapshot(*app); };
  auto bytes = co_await run_blocking(std::move(read));
  co_return bytes;
}

}  // namespace tavolin::shell
