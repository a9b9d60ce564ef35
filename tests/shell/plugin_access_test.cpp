// Plug-in commands as the page reaches them over the bridge of the real till:
// the access check with its exact refusals, and the SQL plug-in on epos.db.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <iostream>

namespace tavolin::testing {
namespace {

class PluginAccess : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, so a test body can
  // use till_ without checking it.
  void SetUp() override {
    TillOptions options;
    // The till works inside root_, which lets a test open the same database file directly through
    // till_database_path.
    options.reuse_root = root_.path();
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    ASSERT_TRUE(settle_server_state(*till_)) << till_->stderr_text();
  }

  // Success and failure come back as one string, with failures starting "error: ", so a test
  // compares a single text.
  std::string call(const Json& sender, std::string_view cmd, Json args = Json::object()) {
    return reply_text(till_->call_from(sender, cmd, std::move(args)));
  }

  // till_ is still null when the start itself failed, hence the second check.
  void TearDown() override {
    if (HasFailure() && till_) std::cerr << till_->stderr_text();
  }

  // Members are destroyed in reverse order, so till_ goes before the folder it works in.
  TempDir root_;
  std::unique_ptr<TillProcess> till_;
};

// Replies are compared whole, so the refusal must repeat the command letter for letter:
// "plugin:sql|Select" keeps its capital S.
TEST_F(PluginAccess, RefusesWhatTheTableDoesNotGrantWithTheNameAsSent) {
  struct Case {
    Json sender;
    std::string cmd;
    // Empty means that the reply may be anything but an error.
    std::string reply;
  };
  // Sent with every case, including commands that have no use for a query.
  const Json sql_args = {{"db", "sqlite:epos.db"}, {"query", "SELECT 1 AS one"}};
  const Case cases[] = {
      {from("main"), "plugin:shell|spawn", "error: Command plugin:shell|spawn not allowed by ACL"},
      {from("main"), "plugin:os|hostname", "error: Command plugin:os|hostname not allowed by ACL"},
      {from("customer-display"), "plugin:window|set_focus",
       "error: Command plugin:window|set_focus not allowed by ACL"},
      {from("main"), "plugin:sql|Select", "error: Command plugin:sql|Select not allowed by ACL"},
      {from("main"), "plugin:sql", "error: Command plugin:sql not allowed by ACL"},
      {from("kitchen"), "plugin:sql|select", "error: Command plugin:sql|select not allowed by ACL"},
      {from("Main"), "plugin:sql|select", "error: Command plugin:sql|select not allowed by ACL"},
      {from("main", "https://evil.example/"), "plugin:sql|select",
       "error: Command plugin:sql|select not allowed by ACL"},
      // Granted, but nothing on this platform answers it.
      {from("main"), "plugin:tray|new", "error: Command new not found"},
      // An application command: any window of the own pages, never a foreign page.
      {from("kitchen"), "get_pairing_code", ""},
      {from("main", "http://localhost:1420/"), "get_pairing_code",
       "error: Command get_pairing_code not allowed by ACL"},
      {from("main"), "no_such_command", "error: Command no_such_command not found"},
  };
  for (const Case& c : cases) {
    const std::string got = call(c.sender, c.cmd, sql_args);
    if (c.reply.empty()) {
      EXPECT_FALSE(got.starts_with("error: ")) << c.cmd << ": " << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.cmd << " from " << c.sender.dump();
    }
  }
}

TEST_F(PluginAccess, SqlPluginWritesAndReadsEposDbFromBothWindows) {
  // `values` defaults to an empty array for statements without placeholders.
  auto sql = [](std::string query, Json values = Json::array()) {
    return Json{{"db", "sqlite:epos.db"}, {"query", std::move(query)}, {"values", std::move(values)}};
  };
  // Has to come first: statements name the database by this same text, and one never loaded is
  // refused, as sqlite:other.db is below.
  EXPECT_EQ(call(from("main"), "plugin:sql|load", {{"db", "sqlite:epos.db"}}), "\"sqlite:epos.db\"");
  // A statement that writes no row changes none; its last row id is the connection's.
  EXPECT_TRUE(
      call(from("main"), "plugin:sql|execute", sql("CREATE TABLE plugin_t (id INTEGER PRIMARY KEY, v TEXT)"))
          .starts_with("[0,"));
  // The reply is the number of rows changed, then the last row id: one row in an empty table gives
  // [1,1].
  EXPECT_EQ(call(from("main"), "plugin:sql|execute", sql("INSERT INTO plugin_t (v) VALUES (?)", {"a"})),
            "[1,1]");
  // Two more rows take ids 2 and 3, hence [2,3]. Numbered placeholders work as well as "?", and a
  // JSON null is stored as NULL.
  EXPECT_EQ(call(from("customer-display"), "plugin:sql|execute",
                 sql("INSERT INTO plugin_t (v) VALUES ($1), ($2)", {"b", nullptr})),
            "[2,3]");
  EXPECT_EQ(
      call(from("customer-display"), "plugin:sql|select", sql("SELECT id, v FROM plugin_t ORDER BY id")),
      R"([{"id":1,"v":"a"},{"id":2,"v":"b"},{"id":3,"v":null}])");
  // The same write from another window never runs.
  EXPECT_EQ(call(from("kitchen"), "plugin:sql|execute", sql("DELETE FROM plugin_t")),
            "error: Command plugin:sql|execute not allowed by ACL");
  // Counts in the file itself, not over the bridge: 1 + 2 rows inserted and none deleted leaves 3.
  EXPECT_EQ(SqliteFile(till_database_path(root_.path())).rows("SELECT COUNT(*) FROM plugin_t"),
            Json::parse("[[3]]"));

  EXPECT_EQ(call(from("main"), "plugin:sql|select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}),
            "error: database sqlite:other.db not loaded");
  // The database is loaded by now, so the missing `query` is what fails.
  EXPECT_EQ(call(from("main"), "plugin:sql|select", {{"db", "sqlite:epos.db"}}),
            "error: invalid args `query` for command `select`");
  // Two statements in one text must fail. Only the first seven characters are compared, which
  // leaves the wording of the error open.
  EXPECT_EQ(call(from("main"), "plugin:sql|execute", sql("SELECT 1; DELETE FROM plugin_t")).substr(0, 7),
            "error: ");
}

}  // namespace
}  // namespace tavolin::testing
