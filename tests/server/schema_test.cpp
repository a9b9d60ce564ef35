/*
 * Pins the SQL with which the server prepares its tables. The first tests treat the shared
 * statements as text: the constant must equal the interface's own module, and the splitter must
 * take the right statements out of it. The later ones run the preparation on a real file, both
 * with and without the interface's schema, and compare what SQLite then holds. The table lists
 * here are kept in the order of creation, because a start that fails part way leaves the earlier
 * tables behind.
 */
#include "server/schema.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using testing::ServerFixture;

// The reference for both the module text and the split result. Order, spacing and wording all
// count, so a change here has to be made alike in LAN_TABLES_SQL and in the interface's module.
const std::vector<std::string> kSharedStatements = {
    "CREATE TABLE IF NOT EXISTS order_receipt_context (order_id TEXT PRIMARY KEY, table_name TEXT, bill_name TEXT)",
    "CREATE TABLE IF NOT EXISTS kitchen_item_sends (item_id TEXT PRIMARY KEY, reference TEXT NOT NULL, sent_at TEXT NOT NULL, ticket_kind TEXT NOT NULL, reprint INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS kitchen_voids (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL, reason TEXT NOT NULL, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'Pending', error TEXT)",
    "CREATE TABLE IF NOT EXISTS lan_operations (id TEXT PRIMARY KEY, target_id TEXT NOT NULL, request_json TEXT NOT NULL, result_json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS kitchen_requests (tab_id TEXT PRIMARY KEY, status TEXT NOT NULL, error TEXT)",
    "CREATE TABLE IF NOT EXISTS kitchen_station_items (tab_id TEXT NOT NULL, printer_id TEXT NOT NULL, item_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY (tab_id, printer_id, item_id))",
};

TEST(LanTablesSql, IsTheInterfaceModuleByteForByte) {
  // Rebuilds the module line by line: two spaces, the statement between backticks, a comma and
  // CRLF. The file is read in binary, so its CRLF line ends reach the comparison unchanged; a
  // checkout that converts them to LF makes the last check fail.
  std::string expected = "export const LAN_TABLES_SQL = [\r\n";
  for (const auto& statement : kSharedStatements) expected += "  `" + statement + "`,\r\n";
  expected += "];\r\n";
  EXPECT_EQ(LAN_TABLES_SQL, expected);
  EXPECT_EQ(LAN_TABLES_SQL, testing::read_file(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "src" / "server" /
                                               "lan_tables.sql.ts"));
}

TEST(LanTablesSql, YieldsTheSixSharedStatementsInOrder) {
  const auto statements = lan_table_statements(LAN_TABLES_SQL);
  // The size is asserted first because the loop uses the same index into kSharedStatements, which
  // has six entries.
  ASSERT_EQ(statements.size(), 6u);
  for (std::size_t i = 0; i < statements.size(); ++i) EXPECT_EQ(statements[i], kSharedStatements[i]);
}

TEST(LanTableStatements, RunsOnlySegmentsStartingWithTheExactPrefix) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> statements;
  };
  // Backticks act only as separators. The text with two statements falls into "", "CREATE TABLE a
  // (x)", ",", "CREATE TABLE IF NOT EXISTS b (y)" and "", and only the fourth piece has the
  // prefix. The prefix is 26 characters long, is compared with case, and must stand at the very
  // start of a piece, so a leading space rules a piece out. A piece equal to the bare prefix still
  // counts, as does one that no tick closes.
  const Case cases[] = {
      {"", {}},
      {"CREATE TABLE IF NOT EXISTS", {"CREATE TABLE IF NOT EXISTS"}},
      {"`CREATE TABLE IF NOT EXIST`", {}},  // 25 characters: too short
      {"` CREATE TABLE IF NOT EXISTS a (x)`", {}},
      {"`create table if not exists a (x)`", {}},
      {"`CREATE TABLE a (x)`,`CREATE TABLE IF NOT EXISTS b (y)`", {"CREATE TABLE IF NOT EXISTS b (y)"}},
      {"x`CREATE TABLE IF NOT EXISTS a (x)", {"CREATE TABLE IF NOT EXISTS a (x)"}},  // no closing tick
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_table_statements(c.text), c.statements) << c.text;
  }
}

// Adds nothing to the fixture; it gives the tests that run the preparation a suite name of their
// own.
class ServerTables : public ServerFixture {};

// The tables created in each step, in the order they run.
const std::vector<std::string_view> kTablesBeforeColumns = {"server_config",
                                                            "order_receipt_context",
                                                            "kitchen_item_sends",
                                                            "kitchen_voids",
                                                            "lan_operations",
                                                            "kitchen_requests",
                                                            "kitchen_station_items",
                                                            "paired_devices",
                                                            "tab_meal_deal_selections",
                                                            "tab_meal_deal_selection_extras",
                                                            "local_order_counter",
                                                            "tab_combo_upsells",
                                                            "tab_combo_upsell_items",
                                                            "tab_combo_upsell_item_extras",
                                                            "order_item_meal_deal_selections",
                                                            "order_item_meal_deal_selection_extras",
                                                            "order_item_combo_upsells",
                                                            "order_item_combo_upsell_items",
                                                            "order_item_combo_upsell_item_extras"};

TEST_F(ServerTables, NewDatabaseStopsAtTheFirstColumnWithNoSuchTable) {
  auto pool = Pool::open(db_path());
  ASSERT_TRUE(pool) << pool.error();
  auto done = testing::run_async(prepare_server_tables(*pool));
  ASSERT_FALSE(done);
  // The column steps alter tables that belong to the interface, and tab_items is the first of
  // them, so an empty database stops there. The text is compared whole because it is what the
  // interface shows as the reason.
  EXPECT_EQ(done.error(), "error returned from database: (code: 1) no such table: tab_items");
  // The failure does not undo the earlier steps: the tables created before the columns stay, while
  // the two that come after them are never reached.
  for (auto table : kTablesBeforeColumns) EXPECT_TRUE(table_exists(table)) << table;
  EXPECT_FALSE(table_exists("happy_hour_schedules"));
  EXPECT_FALSE(table_exists("venue_event_windows"));
}

TEST_F(ServerTables, ProductIdIsSecondInTheSelectionAndUpsellItemTables) {
  // The interface's schema has to be in place first, or the preparation would stop at tab_items.
  run_sql(testing::ui_schema_sql());
  auto pool = Pool::open(db_path());
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(testing::run_async(prepare_server_tables(*pool)));
  for (auto table : {"tab_meal_deal_selections", "tab_combo_upsell_items", "order_item_meal_deal_selections",
                     "order_item_combo_upsell_items"}) {
    // Ordering by cid gives the columns in their declared order, so row 1 is the second column.
    // The name notnull is quoted because NOTNULL is an operator in SQLite.
    auto rows = connect().query("SELECT name, \"notnull\" FROM pragma_table_info(?) ORDER BY cid",
                                {std::string(table)});
    ASSERT_TRUE(rows && rows->size() > 2) << table;
    EXPECT_EQ((*rows)[0].get_text(0).value_or(""), "id") << table;
    EXPECT_EQ((*rows)[1].get_text(0).value_or(""), "product_id") << table;
    // Zero means that product_id may be NULL. The fallback is -1 so that an unreadable value
    // cannot pass for that zero.
    EXPECT_EQ((*rows)[1].get_int(1).value_or(-1), 0) << table;
  }
  EXPECT_TRUE(table_exists("happy_hour_schedules"));
  EXPECT_TRUE(table_exists("venue_event_windows"));
}

// The interface's schema and the server's start make the tables they both
// create with the same statements, so neither side's order matters.
TEST_F(ServerFixture, InterfaceSchemaCreatesTheServersTablesAsTheServerDoes) {
  // Only the interface's schema is run here, not the server's preparation, so the stored text is
  // the interface's own wording.
  run_sql(testing::ui_schema_sql());
  auto stored = connect().query("SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(stored) << stored.error();
  // Collects the server's own statements and the shared ones in one list of views; the texts they
  // point into must outlive the loop below.
  std::vector<std::string_view> server_statements(kServerTablesSql.begin(), kServerTablesSql.end());
  for (auto statement : lan_table_statements(LAN_TABLES_SQL)) server_statements.push_back(statement);
  std::size_t shared = 0;
  for (const auto& row : *stored) {
    const std::string name = row.get_text(0).value_or("");
    // The check below cuts the 12 characters of "CREATE TABLE" off the stored text and puts the
    // longer opening in their place. A stored "CREATE TABLE kitchen_voids (id" thus becomes
    // "CREATE TABLE IF NOT EXISTS kitchen_voids (id", and the remainder must match to the last
    // character.
    const std::string sql = row.get_text(1).value_or("");
    for (auto statement : server_statements) {
      // The " (" after the name makes it match as a whole, so a table whose name begins a longer
      // one is not paired with the wrong statement.
      if (!statement.starts_with("CREATE TABLE IF NOT EXISTS " + name + " (")) continue;
      ++shared;
      // SQLite stores the text with IF NOT EXISTS dropped.
      EXPECT_EQ("CREATE TABLE IF NOT EXISTS" + sql.substr(std::string_view("CREATE TABLE").size()),
                statement);
    }
  }
  // Without this count the test would pass even if no name matched at all. A table newly created
  // by both sides raises the number.
  EXPECT_EQ(shared, 8u);  // kitchen_voids and kitchen_station_items too
}

}  // namespace
}  // namespace tavolin::server
