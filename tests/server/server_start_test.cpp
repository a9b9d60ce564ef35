// The server state the till builds at start, seen from outside: the server
// commands of the interface over the bridge, and epos.db read after the till
// has stopped.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

// Starts the till on `root`, lets its start-up finish, runs `while_running`
// and stops it again, so that the caller may read the database file.
void run_till_once(const fs::path& root, const std::function<void(TillProcess&)>& while_running = {}) {
  TillOptions options;
  options.reuse_root = root;
  auto till = TillProcess::start(options);
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller still goes
  // on to its own checks.
  ASSERT_TRUE(till) << till.error();
  ASSERT_TRUE(settle_server_state(**till)) << (*till)->stderr_text();
  // An ASSERT that fails inside the callback returns from the callback alone, so the till is still
  // stopped before the file is read.
  if (while_running) while_running(**till);
  stop_till(**till);
}

// Sorted by name, so the result can be compared with a fixed list whatever the order of creation.
// Each row is an array of one value, as in [["lan_operations"],["paired_devices"]].
Json table_names(SqliteFile& db) {
  return db.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
}

const std::string kTabUpdated = R"({"type":"TabUpdated","data":{"tab_id":"t1"}})";

TEST(ServerStart, NewDatabaseLeavesTheServerDownAndTheDatabaseOpen) {
  TempDir root;
  const fs::path db_path = till_database_path(root.path());
  // The till starts without any database file. Its server fails for want of the interface's
  // tables, yet the till itself must keep answering commands, each in the way it does without a
  // server.
  run_till_once(root.path(), [](TillProcess& till) {
    run_cases(
        till,
        {
            {"get_local_server_url", Json::object(),
             "error: Failed to init server state: error returned from database: (code: 1) no such table: tab_items"},
            {"get_pairing_code", Json::object(), "null"},
            {"get_paired_devices", Json::object(), "[]"},
            // Discarded without a server state, and not an error.
            {"broadcast_pos_event", {{"event", Json::parse(kTabUpdated)}}, "null"},
            // The pool stays open for the interface's transactions.
            {"exec_write_transaction", {{"statements", Json::array()}}, "null"},
        });
  });
  ASSERT_TRUE(fs::exists(db_path));
  SqliteFile db(db_path);
  // Tables up to the column migrations exist; the two after them do not.
  EXPECT_EQ(table_names(db), Json::parse(R"([
      ["kitchen_item_sends"], ["kitchen_requests"], ["kitchen_station_items"], ["kitchen_voids"],
      ["lan_operations"], ["local_order_counter"], ["order_item_combo_upsell_item_extras"],
      ["order_item_combo_upsell_items"], ["order_item_combo_upsells"],
      ["order_item_meal_deal_selection_extras"], ["order_item_meal_deal_selections"],
      ["order_receipt_context"], ["paired_devices"], ["server_config"],
      ["tab_combo_upsell_item_extras"], ["tab_combo_upsell_items"], ["tab_combo_upsells"],
      ["tab_meal_deal_selection_extras"], ["tab_meal_deal_selections"]])"));
  // The table exists but is empty: the start failed before it stored a signing secret.
  EXPECT_EQ(db.rows("SELECT count(*) FROM server_config"), Json::parse("[[0]]"));
}

TEST(ServerStart, InterfaceDatabaseGetsItsPairingCodeAndTablesOnce) {
  TempDir root;
  const fs::path db_path = till_database_path(root.path());
  // Writes the interface's schema before the first start. The temporary closes its connection at
  // the end of the statement, so the till finds the file free.
  SqliteFile(db_path).exec(read_source_file("ui/schema.sql"));
  // The message lists the accepted variants in a fixed order and is compared in full, so adding or
  // renaming an event type means changing this text too.
  const std::string unknown_variant =
      "error: Invalid PosEvent payload: unknown variant `Nope`, expected one of `TabOpened`, "
      "`TabUpdated`, `TabClosed`, `TabMoved`, `TableStatusChanged`, `AllocationChanged`, "
      "`AllocationsCleared`, `KdsTicketCreated`, `KdsTicketUpdated`, `KdsTicketBumped`, "
      "`KdsItemStatusChanged`, `CatalogueUpdated`, `AvailabilityChanged`, `HappyHourChanged`, "
      "`VenueEventChanged`";
  run_till_once(root.path(), [&](TillProcess& till) {
    auto code = till.call("get_pairing_code");
    ASSERT_TRUE(code) << code.error();
    // The code is random, so the first answer is checked for its form, six digits without a
    // leading zero, and then serves as the expected value of the second call.
    const Json shown = std::get<Json>(*code);
    ASSERT_TRUE(shown.is_string()) << shown.dump();
    EXPECT_TRUE(std::regex_match(shown.get<std::string>(), std::regex("[1-9][0-9]{5}"))) << shown;
    run_cases(
        till,
        {
            {"get_pairing_code", Json::object(), shown.dump()},  // showing a code does not use it up
            {"get_paired_devices", Json::object(), "[]"},
            {"broadcast_pos_event", {{"event", Json::parse(kTabUpdated)}}, "null"},
            {"broadcast_pos_event", {{"event", Json::parse(R"({"type":"AllocationsCleared"})")}}, "null"},
            {"broadcast_pos_event", {{"event", Json::parse(R"({"type":"Nope"})")}}, unknown_variant},
            {"broadcast_pos_event",
             {{"event", Json::parse(R"({"type":"TabUpdated","data":{}})")}},
             "error: Invalid PosEvent payload: missing field `tab_id`"},
            {"broadcast_pos_event",
             {{"event", nullptr}},
             "error: Invalid PosEvent payload: invalid type: null, expected adjacently tagged enum PosEvent"},
        });
  });

  SqliteFile db(db_path);
  // Read after the till has stopped, so this is what the start left in the file and not a state in
  // between.
  const Json tables = table_names(db);
  // The interface's own tables and the server's 21, some of them shared.
  TempDir scratch;
  // A second database that no till has touched tells which tables come from the interface's schema
  // alone.
  SqliteFile interface_only(scratch.path() / "interface.db");
  interface_only.exec(read_source_file("ui/schema.sql"));
  std::set<std::string> expected = {"server_config",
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
                                    "order_item_combo_upsell_item_extras",
                                    "happy_hour_schedules",
                                    "venue_event_windows"};
  // A set drops duplicates silently, so the size shows that the list above names 21 different
  // tables before the interface's are merged in.
  ASSERT_EQ(expected.size(), 21u);
  for (const auto& row : table_names(interface_only)) expected.insert(row[0].get<std::string>());
  // Comparing sets lets tables that both sides create count once, and reports a surplus table as
  // well as a missing one.
  std::set<std::string> found;
  for (const auto& row : tables) found.insert(row[0].get<std::string>());
  EXPECT_EQ(found, expected) << tables.dump();
  // These two are created after the column steps, so finding them shows that the start got past
  // the point where a new database stops.
  for (const char* last : {"happy_hour_schedules", "venue_event_windows"}) {
    EXPECT_NE(std::find(tables.begin(), tables.end(), Json::array({last})), tables.end()) << last;
  }
  // Takes the stored SQL of the whole schema, indexes included, before the second start. A
  // repeated column step or a rebuilt table would alter that text, while a comparison of names
  // alone could miss it.
  const Json schema = db.rows("SELECT name, sql FROM sqlite_schema ORDER BY name");
  run_till_once(root.path());
  EXPECT_EQ(SqliteFile(db_path).rows("SELECT name, sql FROM sqlite_schema ORDER BY name"), schema)
      << "a second start on a set-up database changes no table";
}

TEST(ServerStart, OlderInterfaceTablesGainTheMissingColumnsWithTheirDefaults) {
  TempDir root;
  const fs::path db_path = till_database_path(root.path());
  // The four tables lack the columns that the start adds. Each gets one row beforehand, because
  // the test is about what existing rows hold afterwards as well as about the declarations. The
  // tables need only the columns shown here for the start to succeed.
  SqliteFile(db_path).exec(R"(
      CREATE TABLE tabs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE tab_items (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL, name TEXT NOT NULL);
      CREATE TABLE orders (id TEXT PRIMARY KEY, created_at TEXT NOT NULL);
      CREATE TABLE order_items (id TEXT PRIMARY KEY, order_id TEXT NOT NULL, name TEXT NOT NULL);
      INSERT INTO tabs VALUES ('tab-1', 'c', 'u');
      INSERT INTO tab_items VALUES ('item-1', 'tab-1', 'Soup');
      INSERT INTO orders VALUES ('order-1', 'c');
      INSERT INTO order_items VALUES ('line-1', 'order-1', 'Soup');
  )");
  run_till_once(root.path(), [](TillProcess& till) {
    // A pairing code in place of null shows that the server state exists, and so that the start
    // went through instead of stopping at a column.
    auto code = till.call("get_pairing_code");
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(std::get<Json>(*code).is_string()) << "the start must pass once the columns are added";
  });

  struct Column {
    std::string table;
    std::string column;
    Json declared;  // [type, notnull, default] as SQLite reports them
    Json existing_row;
  };
  // The declared default is SQL source and the row holds its value, so created_at is declared with
  // '' in quotes and reads back as an empty string, and diners_json has '[]' in quotes but [] in
  // the row. SQLite adds a NOT NULL column to a table only with a default that is not NULL, which
  // is why each entry with a 1 has one; the nullable columns have none and read back as NULL.
  const Column columns[] = {
      {"tab_items", "is_deleted", {"INTEGER", 1, "0"}, 0},
      {"tab_items", "created_at", {"TEXT", 1, "''"}, ""},
      {"tabs", "diners_json", {"TEXT", 1, "'[]'"}, "[]"},
      {"tab_items", "diner_json", {"TEXT", 0, nullptr}, nullptr},
      {"tabs", "booking_id", {"TEXT", 0, nullptr}, nullptr},
      {"tabs", "use_event_pricing", {"INTEGER", 1, "0"}, 0},
      {"tab_items", "price_tier", {"TEXT", 1, "'Standard'"}, "Standard"},
      {"tab_items", "retail_service_type", {"TEXT", 0, nullptr}, nullptr},
      {"orders", "booking_id", {"TEXT", 0, nullptr}, nullptr},
      {"order_items", "price_tier", {"TEXT", 1, "'Standard'"}, "Standard"},
  };
  SqliteFile db(db_path);
  for (const auto& c : columns) {
    EXPECT_EQ(db.rows("SELECT type, \"notnull\", dflt_value FROM pragma_table_info('" + c.table +
                      "') WHERE name = '" + c.column + "'"),
              Json::array({c.declared}))
        << c.table << "." << c.column;
    // Each table holds a single row, so the expected result is one row of one value, for example
    // [["Standard"]] for price_tier.
    EXPECT_EQ(db.rows("SELECT " + c.column + " FROM " + c.table),
              Json::array({Json::array({c.existing_row})}))
        << c.table << "." << c.column;
  }
}

TEST(ServerStart, SigningSecretIsStoredOnceAndReadBackAsStored) {
  struct Secret {
    std::string stored_before;  // empty: none
    std::string pattern;
  };
  // The first case has no secret, so the start must make one: 64 lower-case hex digits, which is
  // 32 bytes. The second has a stored value of quite another form, which must survive as it is; a
  // start that checked the form and replaced the value would fail the pattern.
  const Secret cases[] = {
      {"", "[0-9a-f]{64}"},
      {"not hex and short", "not hex and short"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path db_path = till_database_path(root.path());
    {
      // The inner block closes this connection before the till opens the same file.
      SqliteFile db(db_path);
      db.exec(read_source_file("ui/schema.sql"));
      // No till has run on this file yet, so the table is created here by hand, with the key and
      // value columns that the server reads.
      if (!c.stored_before.empty()) {
        db.exec(
            "CREATE TABLE server_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO server_config VALUES ('jwt_secret', '" +
            c.stored_before + "')");
      }
    }
    // Selects without a condition on the key, so a second row of any name would show up in the
    // size check below.
    const std::string secret_sql = "SELECT key, value FROM server_config";
    run_till_once(root.path());
    const Json first = SqliteFile(db_path).rows(secret_sql);
    ASSERT_EQ(first.size(), 1u) << first.dump();
    EXPECT_EQ(first[0][0], "jwt_secret");
    EXPECT_TRUE(std::regex_match(first[0][1].get<std::string>(), std::regex(c.pattern))) << first.dump();

    // The second start must find the row written or kept by the first. A new secret on each start
    // would make tokens signed under the old one invalid.
    run_till_once(root.path());
    EXPECT_EQ(SqliteFile(db_path).rows(secret_sql), first) << "the next start reads the same secret back";
  }
}

TEST(ServerStart, PairedDevicesAreLoadedInTableOrder) {
  TempDir root;
  const fs::path db_path = till_database_path(root.path());
  {
    SqliteFile db(db_path);
    db.exec(read_source_file("ui/schema.sql"));
    // The ids are inserted out of order, d-3 before d-1 before d-2, so a list sorted by id would
    // begin with d-1 and fail. One name contains quotation marks to test their escaping in the
    // output.
    db.exec(R"(
        CREATE TABLE paired_devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at TEXT NOT NULL);
        INSERT INTO paired_devices VALUES ('d-3', 'Bar tablet', '2024-05-01T10:00:00Z');
        INSERT INTO paired_devices VALUES ('d-1', 'Kitchen "KDS"', '2024-05-02T11:30:00Z');
        INSERT INTO paired_devices VALUES ('d-2', 'Terrace', '2024-05-03T12:45:00Z');
    )");
  }
  // In a raw string the backslashes are part of the text, so this holds the JSON escapes exactly
  // as they are printed. The pieces join into one line without spaces.
  const std::string expected = R"([{"id":"d-3","name":"Bar tablet","paired_at":"2024-05-01T10:00:00Z"},)"
                               R"({"id":"d-1","name":"Kitchen \"KDS\"","paired_at":"2024-05-02T11:30:00Z"},)"
                               R"({"id":"d-2","name":"Terrace","paired_at":"2024-05-03T12:45:00Z"}])";
  run_till_once(root.path(), [&](TillProcess& till) {
    // The text as a caller of the till prints it, keys in their fixed order.
    auto printed = till.run_again({"call", "get_paired_devices"});
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.out, expected + "\n");
    // The same list is asked for once more over the fixture's own connection to the till, so both
    // ways of calling must give the same devices in the same order.
    run_cases(till, {{"get_paired_devices", Json::object(), Json::parse(expected).dump()}});
  });
}

}  // namespace
}  // namespace tavolin::testing
