// The page's SQL as it reaches the real till over the bridge: its own
// connections through the SQL plug-in (transactions, the training database),
// the counts it is answered, and the texts and statements refused on every
// SQL entry point.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Json from_main() { return Json{{"window", "main"}, {"url", "tavolin://localhost/index.html"}}; }

Json sql(std::string db, std::string query, Json values = Json::array()) {
  return Json{{"db", std::move(db)}, {"query", std::move(query)}, {"values", std::move(values)}};
}

Json statements(std::vector<Json> list) { return Json{{"statements", Json(std::move(list))}}; }

Json statement(std::string text, Json params = Json::array()) {
  return Json{{"sql", std::move(text)}, {"params", std::move(params)}};
}

Json in_session(const std::string& token, std::string text) {
  return Json{{"token", token}, {"sql", std::move(text)}, {"params", Json::array()}};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void make_file(const fs::path& path, unsigned mode) {
  { std::ofstream(path) << ""; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

constexpr const char* kEpos = "sqlite:epos.db";
constexpr const char* kTraining = "sqlite:epos-training.db";

class SqlBridge : public ::testing::Test {
 protected:
  void start() {
    TillOptions options;
    options.reuse_root = root_.path();
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    ASSERT_TRUE(settle_server_state(*till_)) << till_->stderr_text();
  }
  void TearDown() override {
    if (HasFailure() && till_) std::cerr << till_->stderr_text();
  }

  std::string page(std::string_view cmd, Json args) {
    return reply_text(till_->call_from(from_main(), cmd, std::move(args)));
  }
  std::string execute(const std::string& db, std::string query) {
    return page("plugin:sql|execute", sql(db, std::move(query)));
  }
  std::string select(const std::string& db, std::string query) {
    return page("plugin:sql|select", sql(db, std::move(query)));
  }
  std::string native(std::string_view cmd, Json args) {
    return reply_text(till_->call(cmd, std::move(args)));
  }
  std::string begin_session() {
    auto begun = till_->call("tx_begin");
    EXPECT_TRUE(begun) << begun.error();
    return begun ? std::get<Json>(*begun).get<std::string>() : std::string();
  }

  TempDir root_;  // outlives the till
  fs::path db_path_ = till_database_path(root_.path());
  std::unique_ptr<TillProcess> till_;
};

TEST_F(SqlBridge, ThePagesTransactionRunsOnItsOwnConnectionToItsEnd) {
  start();
  ASSERT_EQ(execute(kEpos, "CREATE TABLE page_t (id INTEGER PRIMARY KEY, v TEXT)"), "[0,0]");

  ASSERT_EQ(execute(kEpos, "BEGIN IMMEDIATE"), "[0,0]");
  EXPECT_EQ(execute(kEpos, "INSERT INTO page_t (v) VALUES ('undone')"), "[1,1]");
  EXPECT_EQ(select(kEpos, "SELECT v FROM page_t"), R"([{"v":"undone"}])") << "its own writes, uncommitted";
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT count(*) FROM page_t"), Json::parse("[[0]]"))
      << "nobody else sees them";
  EXPECT_EQ(execute(kEpos, "ROLLBACK"), "[0,1]");
  EXPECT_EQ(select(kEpos, "SELECT v FROM page_t"), "[]");

  ASSERT_EQ(execute(kEpos, "BEGIN IMMEDIATE"), "[0,1]");
  EXPECT_EQ(execute(kEpos, "INSERT INTO page_t (v) VALUES ('kept')"), "[1,1]");
  EXPECT_EQ(execute(kEpos, "INSERT INTO page_t (v) VALUES ('kept too')"), "[1,2]");
  EXPECT_EQ(execute(kEpos, "COMMIT"), "[0,2]");
  EXPECT_EQ(execute(kEpos, "COMMIT"),
            "error: error returned from database: (code: 1) cannot commit - no transaction is active");
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT v FROM page_t ORDER BY id"),
            Json::parse(R"([["kept"],["kept too"]])"));
}

TEST_F(SqlBridge, TheTrainingDatabaseIsAFileOfItsOwnInTheDataFolder) {
  const fs::path training = db_path_.parent_path() / "epos-training.db";
  SqliteFile(db_path_).exec("SELECT 1");  // makes the folders
  make_file(training, 0644);              // left by a till run under a wider umask
  start();

  EXPECT_EQ(page("plugin:sql|select", sql(kTraining, "SELECT 1")),
            "error: database sqlite:epos-training.db not loaded");
  EXPECT_EQ(page("plugin:sql|load", {{"db", kTraining}}), R"("sqlite:epos-training.db")");
  EXPECT_EQ(mode_of(training), 0600u);
  EXPECT_EQ(select(kTraining, "PRAGMA journal_mode"), R"([{"journal_mode":"wal"}])");
  EXPECT_EQ(select(kTraining, "PRAGMA foreign_keys"), R"([{"foreign_keys":1}])");
  ASSERT_EQ(execute(kTraining, "CREATE TABLE sales (id INTEGER PRIMARY KEY)"), "[0,0]");
  EXPECT_EQ(execute(kTraining, "INSERT INTO sales DEFAULT VALUES"), "[1,1]");
  EXPECT_EQ(select(kEpos, "SELECT name FROM sqlite_schema WHERE name = 'sales'"), "[]")
      << "epos.db is another file";

  EXPECT_EQ(page("plugin:sql|close", {{"db", kTraining}}), "true");
  EXPECT_EQ(execute(kTraining, "INSERT INTO sales DEFAULT VALUES"),
            "error: database sqlite:epos-training.db not loaded");
  EXPECT_EQ(page("plugin:sql|close", {{"db", kTraining}}),
            "error: database sqlite:epos-training.db not loaded");
  EXPECT_EQ(SqliteFile(training).rows("SELECT count(*) FROM sales"), Json::parse("[[1]]"));
  EXPECT_EQ(page("plugin:sql|load", {{"db", kTraining}}), R"("sqlite:epos-training.db")");
  EXPECT_EQ(select(kTraining, "SELECT count(*) AS n FROM sales"), R"([{"n":1}])");
  EXPECT_EQ(select(kEpos, "SELECT 1 AS still"), R"([{"still":1}])") << "epos.db stays loaded";

  // Only a plain file name of the data folder names a database.
  const std::string refused[] = {
      "sqlite:../epos.db",
      "sqlite:sub/x.db",
      "sqlite:" + (root_.path() / "x.db").string(),
      "sqlite:sub\\x.db",
      "sqlite::memory:",
      "sqlite:file:x.db",
      "sqlite:",
      "sqlite:..",
      "sqlite:.",
      "sqlite:epos.db-wal",
      "sqlite:epos.db-shm",
      "sqlite:x.db-journal",
      "sqlite:x\0.db"s,
      "epos.db",
      "postgres:epos.db",
      "sqlite:" + std::string(256, 'x'),
  };
  for (const std::string& db : refused) {
    const std::string reply = page("plugin:sql|load", {{"db", db}});
    EXPECT_TRUE(reply.starts_with("error: database " + db + " is not a file of the data folder: "))
        << db << ": " << reply;
    EXPECT_EQ(select(db, "SELECT 1"), "error: database " + db + " not loaded") << db;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(db_path_.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".db") != std::string::npos) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"epos-training.db", "epos-training.db-shm", "epos-training.db-wal",
                                      "epos.db", "epos.db-shm", "epos.db-wal"}));
  EXPECT_FALSE(fs::exists(root_.path() / "x.db"));
}

TEST_F(SqlBridge, RowsAffectedCountsOnlyTheStatementsOwnChanges) {
  start();
  ASSERT_EQ(execute(kEpos, "CREATE TABLE n (v INTEGER)"), "[0,0]");
  ASSERT_EQ(execute(kEpos, "CREATE TABLE n_log (v INTEGER)"), "[0,0]");
  ASSERT_EQ(
      execute(kEpos, "CREATE TRIGGER n_logged AFTER INSERT ON n BEGIN INSERT INTO n_log VALUES (new.v); END"),
      "[0,0]");
  struct Case {
    const char* sql;
    std::int64_t changed;
  };
  // Each right after a statement that inserted three rows.
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS other (v INTEGER)", 0},
      {"SELECT v FROM n", 0},
      {"UPDATE n SET v = v WHERE v < 0", 0},
      {"SAVEPOINT s", 0},
      {"RELEASE s", 0},
      {"DELETE FROM n_log WHERE rowid IN (SELECT rowid FROM n_log LIMIT 3)", 3},
      {"INSERT INTO n VALUES (9)", 1},  // not the row its trigger adds
  };
  const std::string insert = "INSERT INTO n VALUES (1), (2), (3)";
  for (const Case& c : cases) {
    ASSERT_EQ(execute(kEpos, insert).substr(0, 3), "[3,");
    const Json count = Json::parse(execute(kEpos, c.sql));
    EXPECT_EQ(count[0], c.changed) << "plugin:sql|execute " << c.sql;
  }
  // The session holds the writer's place, so the page writes nothing meanwhile.
  const std::string token = begin_session();
  for (const Case& c : cases) {
    ASSERT_EQ(native("tx_execute", in_session(token, insert)).substr(0, 3), "[3,");
    // Savepoints nest inside the session's transaction.
    const Json count = Json::parse(native("tx_execute", in_session(token, c.sql)));
    EXPECT_EQ(count[0], c.changed) << "tx_execute " << c.sql;
  }
  EXPECT_EQ(native("tx_rollback", {{"token", token}}), "null");
}

TEST_F(SqlBridge, ATextHoldingNulIsRefusedWholeOnEveryEntryPoint) {
  start();
  ASSERT_EQ(execute(kEpos, "CREATE TABLE t (v TEXT)"), "[0,0]");
  const std::string refusal = "error: The SQL text holds a NUL character; nothing of it was run";
  const std::string texts[] = {
      "INSERT INTO t VALUES ('a');\0INSERT INTO t VALUES ('b')"s,
      "INSERT INTO t VALUES ('a')\0garbage"s,
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(native("exec_write_transaction",
                     statements({statement("INSERT INTO t VALUES ('first of the batch')"), statement(text)})),
              refusal);
    EXPECT_EQ(page("plugin:sql|execute", sql(kEpos, text)), refusal);
    EXPECT_EQ(page("plugin:sql|select", sql(kEpos, text)), refusal);
  }
  const std::string token = begin_session();
  for (const std::string& text : texts) {
    EXPECT_EQ(native("tx_execute", in_session(token, text)), refusal);
    EXPECT_EQ(native("tx_select", in_session(token, text)), refusal);
  }
  EXPECT_EQ(native("tx_commit", {{"token", token}}), "null");
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT count(*) FROM t"), Json::parse("[[0]]"));
}

TEST_F(SqlBridge, NoEntryPointCopiesTheDatabaseOutOfItsFile) {
  start();
  const fs::path copy = root_.path() / "copy.db";
  const std::string to_copy = "'" + copy.string() + "'";
  const std::string not_authorized = "error: error returned from database: (code: 23) not authorized";
  const std::string denied = "error: error returned from database: (code: 23) authorization denied";
  const std::pair<std::string, std::string> refused[] = {
      {"ATTACH DATABASE " + to_copy + " AS copy", not_authorized},
      {"ATTACH '' AS scratch", not_authorized},
      {"DETACH DATABASE main", not_authorized},
      {"VACUUM INTO " + to_copy, denied},
      {"VACUUM main INTO " + to_copy, denied},
  };
  // Inside a batch or a session a VACUUM is refused before it would attach.
  const std::string in_transaction =
      "error: error returned from database: (code: 1) cannot VACUUM from within a transaction";
  for (const auto& [text, error] : refused) {
    EXPECT_EQ(execute(kEpos, text), error) << text;
    const std::string& inside = text.starts_with("VACUUM") ? in_transaction : error;
    EXPECT_EQ(native("exec_write_transaction", statements({statement(text)})), inside) << text;
    const std::string token = begin_session();
    EXPECT_EQ(native("tx_execute", in_session(token, text)), inside) << text;
    EXPECT_EQ(native("tx_rollback", {{"token", token}}), "null");
  }
  EXPECT_FALSE(fs::exists(copy));

  // The diagnostics snapshot is the one copy the page makes, into its own file.
  EXPECT_EQ(execute(kEpos, "VACUUM"), "[0,0]");
  auto path = till_->call("prepare_diagnostics_snapshot_path");
  ASSERT_TRUE(path) << path.error();
  const std::string snapshot = std::get<Json>(*path).get<std::string>();
  EXPECT_EQ(execute(kEpos, "VACUUM INTO '" + snapshot + "'"), "[0,0]");
  EXPECT_EQ(native("read_diagnostics_snapshot", Json::object()), "<bytes>");
  EXPECT_FALSE(fs::exists(snapshot));
}

TEST_F(SqlBridge, ADatabaseNameIsNeverOpenedThroughALink) {
  const fs::path data = db_path_.parent_path();
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  SqliteFile(outside / "other.db").exec("CREATE TABLE secret (v TEXT); INSERT INTO secret VALUES ('s')");
  fs::create_symlink(outside / "other.db", data / "linked.db");
  fs::create_symlink(outside / "missing.db", data / "dangling.db");
  make_file(data / "empty.db", 0600);
  start();

  for (const std::string name : {"linked.db", "dangling.db"}) {
    const std::string db = "sqlite:" + name;
    EXPECT_EQ(
        page("plugin:sql|load", {{"db", db}}),
        "error: database " + db + " is not a file of the data folder: it is a link or not a regular file");
    EXPECT_EQ(select(db, "SELECT 1"), "error: database " + db + " not loaded");
  }
  EXPECT_FALSE(fs::exists(outside / "missing.db"));
  EXPECT_FALSE(fs::exists(outside / "missing.db-wal"));
  EXPECT_EQ(SqliteFile(outside / "other.db").rows("SELECT v FROM secret"), Json::parse(R"([["s"]])"));

  // A regular file, empty or not yet there, is the page's as before.
  for (const char* db : {"sqlite:empty.db", "sqlite:new.db"}) {
    EXPECT_EQ(page("plugin:sql|load", {{"db", db}}), "\"" + std::string(db) + "\"");
    EXPECT_EQ(execute(db, "CREATE TABLE t (v TEXT)"), "[0,0]") << db;
  }
  EXPECT_TRUE(fs::is_regular_file(data / "new.db"));
}

// A venue may keep epos.db elsewhere behind a link: the till's own database
// is opened by the page as the native pool opens it, while the names the
// page loads itself still are not followed.
TEST_F(SqlBridge, TheTillsOwnDatabaseBehindALinkIsOpenedAsThePoolOpensIt) {
  const fs::path data = db_path_.parent_path();
  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  SqliteFile(elsewhere / "epos.db").exec("CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('there')");
  fs::create_symlink(elsewhere / "epos.db", db_path_);
  fs::create_symlink(elsewhere / "epos.db", data / "linked.db");
  start();

  EXPECT_EQ(select(kEpos, "SELECT v FROM kept"), R"([{"v":"there"}])");
  EXPECT_EQ(native("exec_write_transaction", statements({statement("INSERT INTO kept VALUES ('native')")})),
            "null");
  EXPECT_EQ(execute(kEpos, "INSERT INTO kept VALUES ('page')"), "[1,3]");
  EXPECT_EQ(select(kEpos, "SELECT count(*) AS n FROM kept"), R"([{"n":3}])");
  // Closed and loaded again, it is still the till's own.
  EXPECT_EQ(page("plugin:sql|close", {{"db", kEpos}}), "true");
  EXPECT_EQ(page("plugin:sql|load", {{"db", kEpos}}), "\"sqlite:epos.db\"");
  EXPECT_EQ(select(kEpos, "SELECT count(*) AS n FROM kept"), R"([{"n":3}])");
  EXPECT_EQ(
      page("plugin:sql|load", {{"db", "sqlite:linked.db"}}),
      "error: database sqlite:linked.db is not a file of the data folder: it is a link or not a regular file");
  EXPECT_TRUE(fs::is_symlink(db_path_));
  EXPECT_EQ(SqliteFile(elsewhere / "epos.db").rows("SELECT v FROM kept ORDER BY rowid"),
            Json::parse(R"([["there"],["native"],["page"]])"));
}

TEST_F(SqlBridge, ExistingDatabaseFilesAreMadePrivateAtStart) {
  SqliteFile(db_path_).exec("CREATE TABLE kept (v INTEGER); INSERT INTO kept VALUES (1)");
  ASSERT_EQ(::chmod(db_path_.c_str(), 0644), 0);
  make_file(db_path_.string() + "-wal", 0644);
  make_file(db_path_.string() + "-shm", 0664);
  start();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(db_path_.string() + suffix), 0600u) << suffix;
  }
  EXPECT_EQ(select(kEpos, "SELECT v FROM kept"), R"([{"v":1}])");
}

}  // namespace
}  // namespace tavolin::testing
