// The identity, database-file, write-transaction, token-held transaction and
// writer-lock commands as the interface reaches them: over the bridge of the
// real till, on a database in the till's own data folder.
#include "common/base64.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

// Builds the argument object of exec_write_transaction. The explicit Json around the vector keeps
// the list an array whatever its length, so an empty list gives {"statements":[]} and not a
// missing key.
Json statements(std::vector<Json> list) { return Json{{"statements", Json(std::move(list))}}; }

// The object form of one statement. Both keys are written even when there is nothing to bind,
// because the command refuses a statement without `params`; the default is therefore an empty
// array and not null, which is refused as well.
Json statement(std::string sql, Json params = Json::array()) {
  return Json{{"sql", std::move(sql)}, {"params", std::move(params)}};
}

// Binary mode and the whole stream buffer give the file's bytes unchanged, line ends included.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own data folder and at most one till on it. A test calls start() before it
// uses `till_`, and anything that start-up has to find in the database must be written before that
// call. Checks on stored data open the database file directly through SqliteFile, so they see what
// was committed and not what the till claims.
class BridgeCommands : public ::testing::Test {
 protected:
  // Starts the till on `root_` and waits until its start-up has opened the
  // database, which the transaction commands need.
  void start() {
    // Reusing the root lets a second start() in the same test find the files that the first till
    // left behind, which is what the restart test needs.
    TillOptions options;
    options.reuse_root = root_.path();
    auto till = TillProcess::start(options);
    // The ASSERT_ macros return without a value, so this helper has to stay a void function.
    ASSERT_TRUE(till) << till.error();
    // On a second call this assignment destroys the earlier TillProcess when the new one has
    // already started, so a test stops the old till itself before it starts another.
    till_ = std::move(*till);
    ASSERT_TRUE(settle_server_state(*till_)) << till_->stderr_text();
  }

  // A database set up by the interface, so that the server state (and with it
  // the signing secret) is made at start.
  void prepare_interface_schema() {
    SqliteFile db(db_path_);
    // The schema comes from the interface's own source file, so the snapshot test runs on the
    // tables the interface really creates.
    db.exec(read_source_file("ui/schema.sql"));
    // This row is the ordinary data that must still be in the snapshot after it has been cleaned.
    db.exec("INSERT INTO tabs (id, created_at, updated_at) VALUES ('tab-1', 'c', 'u')");
  }

  // Needs a started till, because the table is made through the command itself. The columns give
  // one constraint of each kind to break: a repeated `id`, a repeated `code`, and a NULL `note`.
  // Leaving `note` out is allowed and stores an empty text.
  void create_table_t() {
    run_cases(*till_, {{"exec_write_transaction",
                        statements({statement("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT UNIQUE, "
                                              "note TEXT NOT NULL DEFAULT '')")}),
                        "null"}});
  }

  TempDir root_;  // outlives the till
  // Computed from `root_`, so it has to be declared after it: members are initialised in the order
  // of their declaration.
  fs::path db_path_ = till_database_path(root_.path());
  std::unique_ptr<TillProcess> till_;
};

// Follows the two identity keys from refusal, through writing and clearing, to a second run of the
// till on the same folder.
TEST_F(BridgeCommands, IdentityLivesInTheRegistryFileAcrossRestarts) {
  start();
  const fs::path hive = till_->config_dir() / "registry.json";
  // Keys are matched exactly. A capital letter, a trailing space and the name used inside the
  // registry file are each refused, and the refusal quotes the key as it was sent. The two real
  // keys read as null as long as nothing was stored.
  run_cases(*till_,
            {
                {"get_persisted_identity", {{"key", "Device_id"}}, "error: Unknown identity key: Device_id"},
                {"set_persisted_identity",
                 {{"key", "device_id "}, {"value", "x"}},
                 "error: Unknown identity key: device_id "},
                {"set_persisted_identity",
                 {{"key", "DeviceId"}, {"value", "x"}},
                 "error: Unknown identity key: DeviceId"},
                {"get_persisted_identity", {{"key", "device_id"}}, "null"},
                {"get_persisted_identity", {{"key", "registered_device_id"}}, "null"},
            });
  EXPECT_FALSE(fs::exists(hive)) << "an unknown key must not reach the registry";

  // The cases run in order on one till, so each read shows the write before it. `device_id` is
  // written twice, and the later value, till-8, is the one that must be found in the file and
  // after the restart.
  run_cases(*till_,
            {
                {"set_persisted_identity", {{"key", "device_id"}, {"value", "till-7"}}, "null"},
                {"get_persisted_identity", {{"key", "device_id"}}, "\"till-7\""},
                {"set_persisted_identity", {{"key", "registered_device_id"}, {"value", "reg-1"}}, "null"},
                {"get_persisted_identity", {{"key", "registered_device_id"}}, "\"reg-1\""},
                // The interface clears its registration by writing an empty text.
                {"set_persisted_identity", {{"key", "registered_device_id"}, {"value", ""}}, "null"},
                {"get_persisted_identity", {{"key", "registered_device_id"}}, "null"},
                {"set_persisted_identity", {{"key", "device_id"}, {"value", "till-8"}}, "null"},
            });
  ASSERT_TRUE(stop_till(*till_));
  // Parsed values are compared, so spacing and key order in the file do not matter. The cleared
  // registration is still stored as an empty text; it is the reading command that turns it into
  // null.
  EXPECT_EQ(Json::parse(read_text(hive)),
            Json::parse(R"({"Software\\Tavolin\\EPOS":{"DeviceId":"till-8","RegisteredDeviceId":""}})"));

  // The same root again: this till can know till-8 only from the file.
  start();
  run_cases(*till_, {
                        {"get_persisted_identity", {{"key", "device_id"}}, "\"till-8\""},
                        {"get_persisted_identity", {{"key", "registered_device_id"}}, "null"},
                    });
}

TEST_F(BridgeCommands, DeleteDatabaseIsRefusedWhileTheTillHasItOpen) {
  start();
  // The till opened the database during start(), so the refusal must come before anything is
  // removed; the next check finds the file still in place.
  run_cases(*till_, {{"delete_database", Json::object(),
                      "error: Failed to delete database: the database is open in the running till"}});
  EXPECT_TRUE(fs::exists(db_path_));
}

// Plays the whole upload: the path is prepared, the interface writes a copy there, and the till
// cleans it, sends it and deletes it. The bytes received are then opened as a database of their
// own.
TEST_F(BridgeCommands, DiagnosticsSnapshotIsReadOnceAndWithoutTheSigningSecret) {
  prepare_interface_schema();
  start();
  const Json secret_rows =
      SqliteFile(db_path_).rows("SELECT value FROM server_config WHERE key = 'jwt_secret'");
  // Exactly one row must be there before it is indexed. It also proves that start-up made a
  // secret, without which the later search for it would show nothing.
  ASSERT_EQ(secret_rows.size(), 1u);
  const std::string secret = secret_rows[0][0].get<std::string>();

  // A file is planted at the snapshot's path because VACUUM INTO refuses a target that already has
  // content; preparing must clear it away.
  const fs::path snapshot = till_->data_dir() / "diagnostics-snapshot.db";
  { std::ofstream(snapshot) << "left over from an earlier upload"; }
  // The first call removes the planted file and the second finds none, yet both give the same
  // path. Dumping the path as Json adds the quotes and escapes that the reply carries.
  run_cases(*till_, {
                        {"prepare_diagnostics_snapshot_path", Json::object(), Json(snapshot.string()).dump()},
                        {"prepare_diagnostics_snapshot_path", Json::object(), Json(snapshot.string()).dump()},
                    });
  EXPECT_FALSE(fs::exists(snapshot)) << "the path is given, the file is not made";

  // What the interface does between the two commands, on its own connection.
  SqliteFile(db_path_).exec("VACUUM INTO '" + snapshot.string() + "'");
  ASSERT_TRUE(fs::exists(snapshot));

  // Read on the raw bridge to see the bytes as they travel.
  ASSERT_TRUE(till_->send_raw_line(R"({"id":"snap","cmd":"read_diagnostics_snapshot","args":{}})"
                                   "\n"));
  auto line = till_->read_raw_line(10s);
  ASSERT_TRUE(line);
  const Json reply = Json::parse(*line);
  ASSERT_EQ(reply["id"], "snap") << *line;
  ASSERT_TRUE(reply["bytes"].is_string()) << line->substr(0, 200);
  const std::string base64 = reply["bytes"].get<std::string>();
  // Fifteen characters are five groups of three bytes, so they encode to exactly twenty base64
  // characters whatever byte follows. That makes a fixed prefix possible without decoding first.
  EXPECT_TRUE(base64.starts_with("U1FMaXRlIGZvcm1hdCAz"))
      << "\"SQLite format 3\" in base64: " << base64.substr(0, 40);
  auto bytes = base64_decode(base64);
  ASSERT_TRUE(bytes) << bytes.error();
  // Reading has consumed the file: once the bytes are in the reply, the copy is gone from the data
  // folder.
  EXPECT_FALSE(fs::exists(snapshot));
  const std::string content(bytes->begin(), bytes->end());
  // The length of 16 is given because the header ends in a zero byte, at which a plain literal
  // would be cut to 15.
  EXPECT_TRUE(content.starts_with(std::string("SQLite format 3\0", 16)));
  // The raw bytes are searched, not only the tables: SQLite can leave the content of a deleted row
  // in unused parts of the file, where no query would show it.
  EXPECT_EQ(content.find(secret), std::string::npos) << "the secret's bytes must be gone from the file";

  TempDir out;
  { std::ofstream(out / "uploaded.db", std::ios::binary) << content; }
  // Writing the bytes to a folder of their own and opening them shows that cleaning left a sound
  // database, and not merely one with the right header.
  SqliteFile uploaded(out / "uploaded.db");
  EXPECT_EQ(uploaded.rows("PRAGMA integrity_check"), Json::parse(R"([["ok"]])"));
  EXPECT_EQ(uploaded.rows("SELECT id FROM tabs"), Json::parse(R"([["tab-1"]])"));
  // The table can still be queried; the secret's row is gone rather than blanked.
  EXPECT_EQ(uploaded.rows("SELECT key FROM server_config"), Json::array());

  // The first read deleted the file, so a repeat fails like a read with nothing prepared.
  run_cases(*till_, {{"read_diagnostics_snapshot", Json::object(),
                      "error: Failed to read snapshot: No such file or directory (os error 2)"}});
  // The till's own copy keeps its secret.
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT value FROM server_config WHERE key = 'jwt_secret'"),
            secret_rows);
}

TEST_F(BridgeCommands, WriteTransactionIsAllOrNothing) {
  start();
  create_table_t();
  // Each code is SQLite's extended form of constraint error 19: 19 + 6 * 256 = 1555 for the
  // primary key, 19 + 8 * 256 = 2067 for UNIQUE and 19 + 5 * 256 = 1299 for NOT NULL.
  const std::string pk = "error: error returned from database: (code: 1555) UNIQUE constraint failed: t.id";
  const std::string unique =
      "error: error returned from database: (code: 2067) UNIQUE constraint failed: t.code";
  const std::string not_null =
      "error: error returned from database: (code: 1299) NOT NULL constraint failed: t.note";
  // Only the second batch may leave rows. In it, `?2, ?1` with "b" and 2 stores id 2 and code b,
  // and the third statement uses the array form, [sql, params]. The next two batches each start
  // with a statement that succeeds, so they show that the insert of id 4 and the update of all
  // notes are undone when the second statement fails.
  run_cases(*till_, {
                        {"exec_write_transaction", statements({}), "null"},
                        {"exec_write_transaction",
                         statements({statement("INSERT INTO t (id, code) VALUES (?, ?)", {1, "a"}),
                                     Json{{"sql", "INSERT INTO t (id, code) VALUES (?2, ?1)"},
                                          {"params", {"b", 2}},
                                          {"why", "extra keys are ignored"}},
                                     Json::array({"INSERT INTO t (id, code) VALUES ($1, $2)", {3, "c"}})}),
                         "null"},
                        {"exec_write_transaction",
                         statements({statement("INSERT INTO t (id, code) VALUES (4, 'd')"),
                                     statement("INSERT INTO t (id, code) VALUES (1, 'x')")}),
                         pk},
                        {"exec_write_transaction",
                         statements({statement("UPDATE t SET note = 'changed'"),
                                     statement("INSERT INTO t (id, code) VALUES (5, 'a')")}),
                         unique},
                        // Placeholders without a value stay NULL.
                        {"exec_write_transaction",
                         statements({statement("INSERT INTO t (id, code, note) VALUES (?, ?, ?)", {6, "f"})}),
                         not_null},
                    });
  // Rows 1 to 3 with empty notes are the second batch alone: no row 4, no note 'changed'.
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT id, code, note FROM t ORDER BY id"),
            Json::parse(R"([[1,"a",""],[2,"b",""],[3,"c",""]])"));
}

// Column `x` has no declared type, so SQLite converts nothing on storing and typeof() reports the
// kind that was bound.
TEST_F(BridgeCommands, WriteTransactionBindsJsonValuesByTheirKind) {
  start();
  // One batch mixes the object form and the array form. The seven values go in as seven rows of
  // one INSERT, so ordering by `k` returns them in the order they are listed.
  run_cases(*till_, {{"exec_write_transaction", Json::parse(R"sql({"statements":[
                        {"sql":"CREATE TABLE v (k INTEGER PRIMARY KEY, x)","params":[]},
                        ["INSERT INTO v (x) VALUES (?), (?), (?), (?), (?), (?), (?)",
                         [1, 1.0, true, "1", {"b":1,"a":[2]}, 18446744073709551615, null]]]})sql"),
                      "null"}});
  // true becomes the integer 1, and the nested object becomes text with its keys sorted.
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so it is bound as a
  // real and rounds to 2^64.
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT typeof(x), x FROM v ORDER BY k"),
            Json::parse(R"([["integer",1],["real",1.0],["integer",1],["text","1"],
                            ["text","{\"a\":[2],\"b\":1}"],["real",18446744073709551616.0],["null",null]])"));
}

TEST_F(BridgeCommands, IllFormedStatementsRefuseTheWholeBatch) {
  start();
  create_table_t();
  const std::string head = "error: invalid args `statements` for command `exec_write_transaction`: ";
  // A valid statement placed ahead of a broken one. Its row would be stored if statements were run
  // while the rest of the list was still being read.
  const Json insert = statement("INSERT INTO t (code) VALUES ('never')");
  // A statement is an object with both keys or an array of exactly two elements. Lengths 0, 1 and
  // 3 are tried around that, along with wrong kinds for the whole statement and for each of its
  // two parts.
  run_cases(*till_,
            {
                {"exec_write_transaction", statements({insert, Json{{"sql", "SELECT 1"}}}),
                 head + "missing field `params`"},
                {"exec_write_transaction", statements({insert, Json{{"params", Json::array()}}}),
                 head + "missing field `sql`"},
                {"exec_write_transaction", statements({Json{{"sql", 1}, {"params", Json::array()}}}),
                 head + "invalid type: integer `1`, expected a string"},
                {"exec_write_transaction", statements({Json{{"sql", "SELECT 1"}, {"params", nullptr}}}),
                 head + "invalid type: null, expected a sequence"},
                {"exec_write_transaction", statements({Json::array()}),
                 head + "invalid length 0, expected struct TxStatement with 2 elements"},
                {"exec_write_transaction", statements({Json::array({"SELECT 1"})}),
                 head + "invalid length 1, expected struct TxStatement with 2 elements"},
                {"exec_write_transaction", statements({Json::array({"SELECT 1", Json::array(), 3})}),
                 head + "invalid length 3, expected fewer elements in array"},
                {"exec_write_transaction", statements({"SELECT 1"}),
                 head + "invalid type: string \"SELECT 1\", expected struct TxStatement"},
            });
  // The table is empty, so neither batch that began with the valid insert got as far as running
  // it.
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT count(*) FROM t"), Json::parse("[[0]]"));
}

TEST_F(BridgeCommands, TokenHeldTransactionRunsStatementsUntilCommitted) {
  start();
  create_table_t();
  // Called directly and not through run_cases, since the token differs on each run and has to be
  // kept for the later calls.
  auto begun = till_->call("tx_begin");
  ASSERT_TRUE(begun) << begun.error();
  const std::string token = std::get<Json>(*begun).get<std::string>();
  // The pattern is a lower-case random UUID: the third group starts with the version digit 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // This token has the same valid shape as a real one, so it can be refused only because it does
  // not match.
  const std::string wrong = "00000000-0000-4000-8000-000000000000";
  auto run = [](std::string token, std::string sql, Json params = Json::array()) {
    return Json{{"token", std::move(token)}, {"sql", std::move(sql)}, {"params", std::move(params)}};
  };
  // The cases share one transaction and depend on their order. tx_execute answers with the rows
  // changed and the last inserted id: the update touches both rows and gives [2,42], since 42 is
  // still the last id. Rows come back as objects, so of two columns named `x` the later value, 2,
  // remains. A blob becomes an array of byte values, and 1e999 overflows to infinity, which JSON
  // cannot express, so it is refused by column name.
  run_cases(
      *till_,
      {
          {"tx_execute", run(token, "INSERT INTO t (code) VALUES (?)", {"a"}), "[1,1]"},
          {"tx_execute", run(token, "INSERT INTO t (id, code) VALUES (?, ?)", {42, "b"}), "[1,42]"},
          // A failing statement ends only itself; the transaction goes on.
          {"tx_execute", run(token, "INSERT INTO t (code) VALUES (?)", {"a"}),
           "error: error returned from database: (code: 2067) UNIQUE constraint failed: t.code"},
          {"tx_execute", run(token, "UPDATE t SET note = ?", {"n"}), "[2,42]"},
          {"tx_select", run(token, "SELECT id, code FROM t ORDER BY id"),
           R"([{"code":"a","id":1},{"code":"b","id":42}])"},
          {"tx_select", run(token, "SELECT 1 AS b, 2 AS a"), R"([{"a":2,"b":1}])"},
          {"tx_select", run(token, "SELECT 1 AS x, 2 AS x"), R"([{"x":2}])"},
          {"tx_select",
           run(token, "SELECT NULL AS n, ? AS i, 1.5 AS r, 'é' AS s, x'00ff' AS bl", {9223372036854775807LL}),
           R"([{"bl":[0,255],"i":9223372036854775807,"n":null,"r":1.5,"s":"é"}])"},
          {"tx_select", run(token, "SELECT 1e999 AS price"), "error: Failed to decode price as finite REAL"},
          {"tx_select", run(token, "SELECT id FROM t WHERE id < 0"), "[]"},
          {"tx_execute", run(wrong, "DELETE FROM t"), "error: Transaction session token mismatch"},
          {"tx_select", run(wrong, "SELECT 1"), "error: Transaction session token mismatch"},
          {"tx_commit", {{"token", wrong}}, "error: Transaction session token mismatch"},
          {"tx_rollback", {{"token", wrong}}, "null"},
          {"tx_commit", {{"token", token}}, "null"},
          {"tx_execute", run(token, "DELETE FROM t"), "error: No active transaction session"},
          {"tx_select", run(token, "SELECT 1"), "error: No active transaction session"},
          {"tx_commit", {{"token", token}}, "error: No active transaction session"},
          {"tx_rollback", {{"token", token}}, "null"},
      });
  // Both rows carry the updated note. The rollback with the wrong token answered null but ended
  // nothing, and the deletes sent with the wrong token or after the commit removed nothing.
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT id, code, note FROM t ORDER BY id"),
            Json::parse(R"([[1,"a","n"],[42,"b","n"]])"));
}

TEST_F(BridgeCommands, RollbackAndALaterBeginUndoTheOpenTransaction) {
  start();
  create_table_t();
  // The lambda returns a value, so it cannot use ASSERT_. A failed begin is recorded and gives an
  // empty token, which makes the cases that use it fail too.
  auto begin = [&] {
    auto begun = till_->call("tx_begin");
    EXPECT_TRUE(begun) << begun.error();
    return begun ? std::get<Json>(*begun).get<std::string>() : std::string();
  };
  auto insert = [](const std::string& token, std::string code) {
    return Json{{"token", token}, {"sql", "INSERT INTO t (code) VALUES (?)"}, {"params", {std::move(code)}}};
  };
  // The three inserts in this test each report id 1. With no row left in the table SQLite starts
  // again at 1, so the repeated [1,1] is itself a sign that the earlier insert was undone.
  const std::string first = begin();
  run_cases(*till_, {
                        {"tx_execute", insert(first, "rolled back"), "[1,1]"},
                        {"tx_rollback", {{"token", first}}, "null"},
                    });
  const std::string second = begin();
  run_cases(*till_, {{"tx_execute", insert(second, "undone by the next begin"), "[1,1]"}});
  // Begun while the second transaction is still open. The new one takes its place instead of being
  // refused or made to wait.
  const std::string third = begin();
  EXPECT_NE(third, second);
  // The second token now gives a mismatch, not a missing session, because the third transaction is
  // open. The select inside that transaction finds no row from the second one.
  run_cases(
      *till_,
      {
          {"tx_execute", insert(second, "x"), "error: Transaction session token mismatch"},
          {"tx_select", {{"token", third}, {"sql", "SELECT code FROM t"}, {"params", Json::array()}}, "[]"},
          {"tx_execute", insert(third, "kept"), "[1,1]"},
          {"tx_commit", {{"token", third}}, "null"},
      });
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT code FROM t"), Json::parse(R"([["kept"]])"));
}

// The hold is one state, not a count: acquiring twice and releasing once must let the waiting
// batch through.
TEST_F(BridgeCommands, WriteTransactionWaitsForTheInterfacesHold) {
  start();
  create_table_t();
  run_cases(*till_, {
                        {"db_write_lock_release", Json::object(), "null"},  // nothing held
                        {"db_write_lock_acquire", Json::object(), "null"},
                        // Held already: answered at once, not after the 30 s wait for the lock.
                        {"db_write_lock_acquire", Json::object(), "null"},
                    });

  // Sent as a raw line because its reply can come only after the release, which this same thread
  // has yet to send.
  ASSERT_TRUE(till_->send_raw_line(
      R"sql({"id":"write","cmd":"exec_write_transaction","args":{"statements":[["INSERT INTO t (code) VALUES ('w')",[]]]}})sql"
      "\n"));
  // Silence for 300 ms is the evidence that the batch is waiting. The message below is built only
  // if a line did arrive, so `early` holds a value whenever it is read there.
  auto early = till_->read_raw_line(300ms);
  EXPECT_FALSE(early) << "the batch must wait for the hold, yet the till sent " << *early;
  ASSERT_TRUE(till_->send_raw_line(R"({"id":"release","cmd":"db_write_lock_release"})"
                                   "\n"));

  // One release frees the lock however often it was acquired. The batch may
  // finish before the release's reply is written, so the replies are matched
  // by id rather than by order.
  std::map<std::string, Json> replies;
  // Events may arrive between the replies and carry no weight here, so they are skipped. The map
  // is keyed by id, so the loop ends once two different ids have been answered, in either order.
  while (replies.size() < 2) {
    auto line = till_->read_raw_line(10s);
    ASSERT_TRUE(line) << "replies so far: " << replies.size();
    Json parsed = Json::parse(*line);
    if (!parsed.contains("event")) replies[parsed.at("id").get<std::string>()] = parsed;
  }
  EXPECT_EQ(replies["release"], Json::parse(R"({"id":"release","ok":null})"));
  EXPECT_EQ(replies["write"], Json::parse(R"({"id":"write","ok":null})"));
  EXPECT_EQ(SqliteFile(db_path_).rows("SELECT code FROM t"), Json::parse(R"([["w"]])"));
  // The finished batch has left nothing held for the interface, and a release with nothing held
  // still answers null.
  run_cases(*till_, {{"db_write_lock_release", Json::object(), "null"}});
}

}  // namespace
}  // namespace tavolin::testing
