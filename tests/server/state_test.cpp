/*
 * Starts the server's state on real SQLite files and checks what a start leaves behind: the
 * schema, the stored signing secret, the paired device list and the slots that publish the pool
 * and handles. The fixture tests prepare a database with SQL, run a start, then inspect the result
 * over separate connections. Slots keep the values of the first start that fills them, so a test
 * that needs an independent start passes a ServerSlots of its own. The remaining tests cover the
 * device list's JSON, secret generation, the set-once slot and, in a child process, the
 * process-wide slots.
 */
#include "server/state.h"

#include "server/schema.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavolin::server {
namespace {

using testing::ServerFixture;

// The interface's four tables as an older interface made them: none of the
// columns that the server adds.
constexpr std::string_view kOlderInterfaceSchema = R"sql(
CREATE TABLE tabs (id TEXT PRIMARY KEY, table_id TEXT, table_name TEXT, staff_name TEXT,
  status TEXT NOT NULL DEFAULT 'open', guest_count INTEGER NOT NULL DEFAULT 0, notes TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, closed_at TEXT, discount_type TEXT,
  discount_value REAL NOT NULL DEFAULT 0);
CREATE TABLE tab_items (id TEXT PRIMARY KEY, tab_id TEXT NOT NULL, product_id TEXT,
  name TEXT NOT NULL, quantity INTEGER NOT NULL DEFAULT 1, unit_price REAL NOT NULL DEFAULT 0,
  line_total REAL NOT NULL DEFAULT 0, notes TEXT);
CREATE TABLE orders (id TEXT PRIMARY KEY, order_number INTEGER, tab_id TEXT, table_name TEXT,
  staff_name TEXT, status TEXT NOT NULL DEFAULT 'completed', subtotal REAL NOT NULL DEFAULT 0,
  discount_type TEXT, discount_value REAL NOT NULL DEFAULT 0, total REAL NOT NULL DEFAULT 0,
  payment_method TEXT, created_at TEXT NOT NULL);
CREATE TABLE order_items (id TEXT PRIMARY KEY, order_id TEXT NOT NULL, product_id TEXT,
  name TEXT NOT NULL, quantity INTEGER NOT NULL DEFAULT 1, unit_price REAL NOT NULL DEFAULT 0,
  line_total REAL NOT NULL DEFAULT 0, notes TEXT);
INSERT INTO tabs (id, created_at, updated_at) VALUES ('t1', 'x', 'x');
INSERT INTO tab_items (id, tab_id, name) VALUES ('i1', 't1', 'Soup');
INSERT INTO orders (id, created_at) VALUES ('o1', 'x');
INSERT INTO order_items (id, order_id, name) VALUES ('oi1', 'o1', 'Soup');
)sql";

class ServerState : public ServerFixture {
 protected:
  // Every table's statement as stored, so a start that changes nothing is visible.
  std::vector<std::string> schema_texts() {
    // SQLite rewrites a table's stored statement when a column is added, so an ALTER shows up here
    // as well as a new table. Sorting by name makes two snapshots comparable with ==. Automatic
    // indexes have a NULL sql, which makes the whole concatenation NULL; they become empty strings
    // but still count towards the length.
    auto rows = connect().query("SELECT name || ': ' || sql FROM sqlite_master ORDER BY name");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> texts;
    if (rows) {
      for (const auto& row : *rows) texts.push_back(row.get_text(0).value_or(""));
    }
    return texts;
  }

  std::vector<std::string> stored_secrets() {
    auto rows = connect().query("SELECT value FROM server_config WHERE key = 'jwt_secret'");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> values;
    if (rows) {
      for (const auto& row : *rows) values.push_back(row.get_text(0).value_or("?"));
    }
    return values;
  }
};

// regex_match has to match the whole text, so a 65th digit, a capital letter or a trailing newline
// fails.
bool is_lower_hex_64(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

// The pool is published before the step that needs tab_items, and the handles are not published
// until after it. A start that fails on a database without the interface's tables therefore leaves
// the first slot set and the second empty.
TEST_F(ServerState, NewDatabaseFailsAfterOpeningThePoolWithoutRegisteringHandles) {
  auto state = start();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), "error returned from database: (code: 1) no such table: tab_items");
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_NE(slots_.pool(), nullptr);
  EXPECT_EQ(slots_.handles(), nullptr);
  EXPECT_FALSE(table_exists("happy_hour_schedules"));
  // The writer lock was given back.
  EXPECT_FALSE(db_write_lock().is_locked());
}

TEST_F(ServerState, SetUpDatabaseIsLeftAloneAndASecondStartKeepsTheFirstSlots) {
  run_sql(testing::ui_schema_sql());
  run_sql(std::string(kServerConfigTableSql));
  // LAN_TABLES_SQL is one text with several statements, so it is split and run piece by piece.
  for (auto sql : lan_table_statements(LAN_TABLES_SQL)) run_sql(sql);
  for (auto sql : kServerTablesSql) run_sql(sql);
  run_sql(kHappyHourSchedulesTableSql);
  run_sql(kVenueEventWindowsTableSql);
  // Taken after all the setup statements, so any difference later comes from a start.
  const auto before = schema_texts();

  AppState first = start_or_fail();
  EXPECT_EQ(schema_texts(), before);
  // Fatal, because the next lines dereference the handles.
  ASSERT_NE(slots_.handles(), nullptr);
  EXPECT_EQ(slots_.pool(), first.pool);
  EXPECT_EQ(slots_.handles()->pairing_code, first.pairing_code);
  EXPECT_EQ(slots_.handles()->paired_devices, first.paired_devices);
  EXPECT_EQ(first.port, DEFAULT_SERVER_PORT);
  EXPECT_EQ(first.events.capacity(), EVENT_CHANNEL_CAPACITY);
  EXPECT_EQ(first.db_write_lock, &db_write_lock());

  // This start uses the same slots_ as the first. It gets its own pool and device list, but the
  // slots go on pointing at the first start's; only the secret is equal, because it is read back
  // from the database.
  AppState second = start_or_fail();
  EXPECT_EQ(schema_texts(), before);
  EXPECT_EQ(second.jwt_secret, first.jwt_secret);
  EXPECT_NE(second.pool, first.pool);
  EXPECT_EQ(slots_.pool(), first.pool);
  EXPECT_EQ(slots_.handles()->pairing_code, first.pairing_code);
  EXPECT_NE(second.paired_devices, first.paired_devices);
}

TEST_F(ServerState, OlderInterfaceTablesGetTheMissingColumnsWithTheirDefaults) {
  run_sql(kOlderInterfaceSchema);
  start_or_fail();
  struct Case {
    std::string_view query;
    SqlValue expected;
  };
  // Each query reads the row that was inserted before the migration, so the value shown is the one
  // the added column gives to existing data. monostate stands for NULL, which differs from the
  // empty string expected for created_at.
  const Case cases[] = {
      {"SELECT is_deleted FROM tab_items", std::int64_t{0}},
      {"SELECT created_at FROM tab_items", std::string("")},
      {"SELECT diners_json FROM tabs", std::string("[]")},
      {"SELECT diner_json FROM tab_items", std::monostate{}},
      {"SELECT booking_id FROM tabs", std::monostate{}},
      {"SELECT use_event_pricing FROM tabs", std::int64_t{0}},
      {"SELECT price_tier FROM tab_items", std::string("Standard")},
      {"SELECT retail_service_type FROM tab_items", std::monostate{}},
      {"SELECT booking_id FROM orders", std::monostate{}},
      {"SELECT price_tier FROM order_items", std::string("Standard")},
  };
  auto conn = connect();
  for (const auto& c : cases) {
    auto rows = conn.query(c.query);
    ASSERT_TRUE(rows) << c.query << ": " << rows.error();
    // The older schema seeds exactly one row in each of the four tables.
    ASSERT_EQ(rows->size(), 1u) << c.query;
    EXPECT_EQ((*rows)[0].values()[0], c.expected) << c.query;
  }
  EXPECT_TRUE(table_exists("happy_hour_schedules"));
  EXPECT_TRUE(table_exists("venue_event_windows"));

  // Migrated once, the database now reads as set up: a restart alters nothing.
  const auto after = schema_texts();
  // slots_ was already filled by the start above; empty slots let this one run as a restarted
  // process would.
  ServerSlots fresh;
  ASSERT_TRUE(testing::run_async(init_server_state(nullptr, db_path(), clock_, fresh)));
  EXPECT_EQ(schema_texts(), after);
}

TEST_F(ServerState, SigningSecretIsKeptUsedAsStoredOrReplacedWhenEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no row
    bool kept;                          // the stored text is the secret
  };
  // Stored text is taken as it is, with no check of its form: "short & not hex" stays the secret.
  // A missing row and an empty value both lead to a generated one.
  const Case cases[] = {
      {"no row", std::nullopt, false},
      {"not hex", std::string("short & not hex"), true},
      {"empty", std::string(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::tavolin::testing::TempDir dir;
    const std::string path = (dir / "epos.db").string();
    {
      // The inner scope closes this connection before the first start opens the same file.
      auto conn = Connection::open(path);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(testing::ui_schema_sql()));
      ASSERT_TRUE(conn->execute(kServerConfigTableSql));
      if (c.stored) {
        ASSERT_TRUE(
            conn->execute("INSERT INTO server_config (key, value) VALUES ('jwt_secret', ?)", {*c.stored}));
      }
    }
    ServerSlots first_slots;
    auto first = testing::run_async(init_server_state(nullptr, path, clock_, first_slots));
    ASSERT_TRUE(first) << first.error();
    if (c.kept) {
      EXPECT_EQ(first->jwt_secret, *c.stored);
    } else {
      EXPECT_TRUE(is_lower_hex_64(first->jwt_secret)) << first->jwt_secret;
    }
    // With slots of its own, the second start can only learn the secret from the file, so equality
    // proves that a generated secret was saved.
    ServerSlots second_slots;
    auto second = testing::run_async(init_server_state(nullptr, path, clock_, second_slots));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->jwt_secret, first->jwt_secret);

    auto rows = Connection::open(path)->query("SELECT value FROM server_config");
    ASSERT_TRUE(rows);
    // One row means that the empty value was replaced in place and no second row was added beside
    // it.
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].get_text(0).value_or(""), first->jwt_secret);
  }
}

TEST_F(ServerState, PairedDevicesAreLoadedInTableOrderAndSharedByEveryCopy) {
  run_sql(testing::ui_schema_sql());
  // The first of the server's statements has to create paired_devices, since the inserts below
  // rely on it.
  run_sql(kServerTablesSql[0]);
  // d-2 comes first and has the later date, so a list sorted by id or by pairing time would not
  // match.
  const std::vector<PairedDevice> rows = {
      {"d-2", "Bar tablet", "2026-01-02T10:00:00+00:00"},
      {"d-1", "Kitchen screen", "2026-01-01T09:30:00.123+00:00"},
  };
  for (const auto& d : rows) {
    auto done = connect().execute("INSERT INTO paired_devices (id, name, paired_at) VALUES (?, ?, ?)",
                                  {d.id, d.name, d.paired_at});
    ASSERT_TRUE(done) << done.error();
  }
  AppState state = start_or_fail();
  {
    // The scope releases the mutex before the copy below locks it again; both states point at the
    // same one.
    std::lock_guard lock(state.paired_devices->mutex);
    EXPECT_EQ(state.paired_devices->devices, rows);
  }

  // A copy shares the list, code and limiters rather than duplicating them.
  AppState copy = state;
  {
    std::lock_guard lock(copy.paired_devices->mutex);
    copy.paired_devices->devices.push_back({"d-3", "Patio", "2026-01-03T00:00:00+00:00"});
  }
  // Three devices, two loaded and one pushed through the copy, show that the registered handles
  // share the list too.
  std::lock_guard lock(slots_.handles()->paired_devices->mutex);
  EXPECT_EQ(slots_.handles()->paired_devices->devices.size(), 3u);
  EXPECT_EQ(copy.pairing_code, state.pairing_code);
  EXPECT_EQ(copy.pairing_limiter, state.pairing_limiter);
  EXPECT_EQ(copy.recent_discoveries, state.recent_discoveries);
}

TEST(PairedDeviceJson, KeysInDeclaredOrderWrittenCompactly) {
  const std::vector<PairedDevice> devices = {{"a1", "Bar", "2026-01-01T00:00:00+00:00"},
                                             {"b2", "Door", "2026-01-02T00:00:00.5+00:00"}};
  // paired_at is written as the stored text, so the fraction in the second entry survives
  // unchanged.
  EXPECT_EQ(write_json(paired_devices_to_json(devices)),
            R"([{"id":"a1","name":"Bar","paired_at":"2026-01-01T00:00:00+00:00"},)"
            R"({"id":"b2","name":"Door","paired_at":"2026-01-02T00:00:00.5+00:00"}])");
  EXPECT_EQ(write_json(paired_devices_to_json({})), "[]");
}

TEST(PairedDeviceJson, TheTextWrittenStraightIsTheWritersText) {
  // Covers an empty list, quotes, a backslash, UTF-8, control characters and an invalid byte. Only
  // agreement between the two functions is checked, not what either makes of the invalid byte.
  const std::vector<std::vector<PairedDevice>> lists = {
      {},
      {{"a1", "Bar", "2026-01-01T00:00:00+00:00"}},
      {{"a1", "Bar \"1\"", "t"}, {"b2", "Caf\xc3\xa9\n\x01", ""}, {"c3", "bad \xff", "\\"}},
  };
  for (const auto& devices : lists)
    EXPECT_EQ(paired_devices_json_text(devices), write_json(paired_devices_to_json(devices)));
}

TEST(GenerateJwtSecret, SixtyFourLowerHexDigitsFreshEachTime) {
  const auto a = generate_jwt_secret();
  EXPECT_TRUE(is_lower_hex_64(a)) << a;
  // 64 hex digits hold 256 bits, so two random secrets do not meet by chance in practice.
  EXPECT_NE(a, generate_jwt_secret());
}

TEST(OnceSlot, KeepsTheFirstValue) {
  OnceSlot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(1));
  // A refused set returns false and leaves the stored 1 untouched.
  EXPECT_FALSE(slot.set(2));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), 1);
}

// The process's own slots, in a child process of its own so no other test
// sees what this one sets.
TEST(ProcessSlotsDeathTest, FailedStartSetsDbPoolButNotServerHandles) {
  // In this style the child runs the test binary again from the start instead of continuing a
  // fork, so threads of the parent cannot disturb it. The lines before EXPECT_EXIT run in the
  // child as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::tavolin::testing::TempDir dir;
  const std::string path = (dir / "epos.db").string();
  // No slots are passed, so the start fills the process's own. The file is new and has no
  // interface tables, which makes the start fail; the child reports its findings through the exit
  // code, 0 when all of them hold.
  EXPECT_EXIT(
      {
        auto state = testing::run_async(init_server_state(nullptr, path));
        const bool as_expected = !state && db_pool() != nullptr && db_pool()->path() == path &&
                                 ServerSlots::process().handles() == nullptr;
        std::_Exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavolin::server
