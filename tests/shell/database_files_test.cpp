/*
 * Runs the three database-file functions directly against a FakeApp whose data folder is a real
 * directory, with no till process involved. Tests put files in that folder, call a function and
 * then look at both the returned value and what is left on disk. The snapshot tests build real
 * databases with SQLite and copy them with VACUUM INTO, because reading a snapshot opens and
 * cleans it before handing over its bytes. Reading deletes the snapshot on success, so a test that
 * wants to compare contents has to copy them first.
 */
#include "shell/database_files.h"

#include "fake_app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

namespace tavolin::shell {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the content is on disk when this
// returns. An existing file is overwritten.
void touch(const fs::path& path, std::string_view content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one or more statements separated by semicolons. The error text is copied before SQLite's
// buffer is freed, and the connection is closed before the result is asserted, so a failed
// statement does not leave the database open.
void run_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << error;
}

// Puts success and failure into one string, so one comparison covers both: a null result reads
// "null" and a failure starts with "error: ".
std::string result_text(const std::expected<Json, std::string>& result) {
  return result ? result->dump() : "error: " + result.error();
}

class DatabaseFilesTest : public ::testing::Test {
 protected:
  fs::path file(const char* name) const { return app_.dir() / name; }
  testing::FakeApp app_;
};

TEST_F(DatabaseFilesTest, DeleteRemovesTheDatabaseAndWhateverLogFilesExist) {
  struct Case {
    std::vector<const char*> present;
  };
  // All three files, a log file alone, and nothing at all. Each delete empties the folder for the
  // next case, and having nothing to delete still counts as success.
  const Case cases[] = {{{"epos.db", "epos.db-wal", "epos.db-shm"}}, {{"epos.db-wal"}}, {{}}};
  for (const Case& c : cases) {
    for (const char* name : c.present) touch(file(name));
    EXPECT_EQ(result_text(delete_database(app_, false)), "null");
    for (const char* name : {"epos.db", "epos.db-wal", "epos.db-shm"})
      EXPECT_FALSE(fs::exists(file(name))) << name;
  }
}

TEST_F(DatabaseFilesTest, AFailedDeleteLeavesTheLogFiles) {
  // A folder in the database's place cannot be removed as a file.
  fs::create_directory(file("epos.db"));
  // The file inside makes the folder non-empty; an empty one could be removed like a file.
  touch(file("epos.db") / "inside");
  touch(file("epos.db-wal"));
  touch(file("epos.db-shm"));
  // Error 39 is Linux's code for a directory that is not empty. The log files must outlive the
  // failure, because a WAL file can hold commits that the main file does not have yet.
  EXPECT_EQ(result_text(delete_database(app_, false)),
            "error: Failed to delete database: Directory not empty (os error 39)");
  EXPECT_TRUE(fs::exists(file("epos.db-wal")));
  EXPECT_TRUE(fs::exists(file("epos.db-shm")));
}

TEST_F(DatabaseFilesTest, DeleteRefusesWhileTheTillHasTheDatabaseOpen) {
  for (const char* name : {"epos.db", "epos.db-wal", "epos.db-shm"}) touch(file(name));
  // The second argument says whether the till has the database open; with true, even files that
  // could be removed are left in place.
  EXPECT_EQ(result_text(delete_database(app_, true)),
            "error: Failed to delete database: the database is open in the running till");
  for (const char* name : {"epos.db", "epos.db-wal", "epos.db-shm"})
    EXPECT_TRUE(fs::exists(file(name))) << name;
}

TEST_F(DatabaseFilesTest, AnUnresolvedFolderFailsEveryCommand) {
  app_.fail_data_dir("No home directory found");
  const std::string expected = "error: Failed to resolve app data dir: No home directory found";
  EXPECT_EQ(result_text(delete_database(app_, false)), expected);
  EXPECT_EQ(result_text(prepare_diagnostics_snapshot_path(app_)), expected);
  auto read = read_diagnostics_snapshot(app_);
  // This result holds bytes and not Json, so result_text cannot take it and the failure text is
  // put together here.
  EXPECT_EQ(read ? "bytes" : "error: " + read.error(), expected);
}

TEST_F(DatabaseFilesTest, PreparingTwiceGivesTheSamePathAndNoFile) {
  touch(file("diagnostics-snapshot.db"));
  const std::string expected = Json(file("diagnostics-snapshot.db").string()).dump();
  // The first call removes the planted file, the second has nothing to remove.
  EXPECT_EQ(result_text(prepare_diagnostics_snapshot_path(app_)), expected);
  EXPECT_EQ(result_text(prepare_diagnostics_snapshot_path(app_)), expected);
  EXPECT_FALSE(fs::exists(file("diagnostics-snapshot.db")));
}

TEST_F(DatabaseFilesTest, AStaleSnapshotThatCannotGoIsReported) {
  fs::create_directory(file("diagnostics-snapshot.db"));
  touch(file("diagnostics-snapshot.db") / "inside");
  EXPECT_EQ(result_text(prepare_diagnostics_snapshot_path(app_)),
            "error: Failed to remove stale snapshot: Directory not empty (os error 39)");
}

TEST_F(DatabaseFilesTest, ASnapshotIsReadOnceAndThenGone) {
  run_sql(file("source.db"),
          "CREATE TABLE products (name TEXT); INSERT INTO products VALUES ('Margherita');");
  run_sql(file("source.db"), "VACUUM INTO '" + file("diagnostics-snapshot.db").string() + "'");
  // Taken before the read, which deletes the file. This source has no server_config table, so
  // nothing needs cleaning and the bytes must come back identical.
  const std::string written = slurp(file("diagnostics-snapshot.db"));

  auto first = read_diagnostics_snapshot(app_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), written);
  EXPECT_FALSE(fs::exists(file("diagnostics-snapshot.db")));

  auto second = read_diagnostics_snapshot(app_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Failed to read snapshot: No such file or directory (os error 2)");
}

TEST_F(DatabaseFilesTest, TheSigningSecretNeverLeavesWithTheSnapshot) {
  const std::string secret = "9f2c7ec8c5beb5d03c2eb29f68f493049543108fef1611e72ad95885cd374c5b";
  run_sql(file("epos.db"),
          "PRAGMA journal_mode = WAL;"
          "CREATE TABLE server_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "INSERT INTO server_config VALUES ('jwt_secret', '" +
              secret +
              "'), ('schema', 'v7-marker');"
              "CREATE TABLE products (name TEXT); INSERT INTO products VALUES ('Margherita');");
  run_sql(file("epos.db"), "VACUUM INTO '" + file("diagnostics-snapshot.db").string() + "'");
  // Proves that the copy did contain the secret, so its absence later is the work of the read.
  ASSERT_NE(slurp(file("diagnostics-snapshot.db")).find(secret), std::string::npos);

  auto read = read_diagnostics_snapshot(app_);
  ASSERT_TRUE(read) << read.error();
  const std::string bytes(read->bytes.begin(), read->bytes.end());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // This value sits in the same table as the secret, so only the secret's row was removed and not
  // the table's whole content.
  EXPECT_NE(bytes.find("v7-marker"), std::string::npos);
  EXPECT_NE(bytes.find("Margherita"), std::string::npos);
  EXPECT_EQ(bytes.rfind("SQLite format 3", 0), 0u);
  // Cleaning opens the snapshot as a database, which can create side files; those must be gone
  // too.
  for (const char* name : {"diagnostics-snapshot.db", "diagnostics-snapshot.db-journal",
                           "diagnostics-snapshot.db-wal", "diagnostics-snapshot.db-shm"})
    EXPECT_FALSE(fs::exists(file(name))) << name;

  // The live database keeps its secret.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file("epos.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT value FROM server_config WHERE key = 'jwt_secret'", -1, &stmt, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement and is valid only until it is finalized, so it is compared
  // first.
  EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), secret);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(DatabaseFilesTest, ASnapshotThatIsNoDatabaseIsKeptNotSent) {
  touch(file("diagnostics-snapshot.db"), std::string(4096, 'z'));
  auto read = read_diagnostics_snapshot(app_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Failed to read snapshot: file is not a database");
  // Without a readable database the secret cannot be removed, so no bytes are returned, and the
  // file stays.
  EXPECT_TRUE(fs::exists(file("diagnostics-snapshot.db")));
}

}  // namespace
}  // namespace tavolin::shell
