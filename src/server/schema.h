#pragma once
// The server's tables in epos.db and the columns it needs in the interface's.
//
// The interface owns the schema: it creates its tables and runs its own
// migrations. The server still makes sure, at every start and under
// DB_WRITE_LOCK, that what its routes read and write exists:
//   1. server_config;
//   2. the six tables that it shares with the interface, from the interface's
//      own module LAN_TABLES_SQL (one source for both sides);
//   3. paired_devices, the meal-deal, combo and order-counter tables;
//   4. the columns of COLUMN_MIGRATIONS, each added only when missing;
//   5. the happy-hour and venue-event tables.
// Every table statement is CREATE TABLE IF NOT EXISTS, so on a database the
// interface has set up nothing changes. Each statement runs by itself (no
// enclosing transaction): what ran before a failure stays. On a database the
// interface has not created yet, step 4 fails with SQLite's "no such table".
#include "common/db.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kServerConfigTableSql =
    "CREATE TABLE IF NOT EXISTS server_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// The interface's source module, embedded unchanged at build time: the line
// "export const LAN_TABLES_SQL = [", one line "  `<statement>`," per table,
// then "];", every line ending in CR LF.
extern const std::string_view LAN_TABLES_SQL;

// The statements of such a module: the segments between backticks that begin
// with exactly "CREATE TABLE IF NOT EXISTS" (no trimming), in text order.
std::vector<std::string_view> lan_table_statements(std::string_view module_text);

// Run after the shared tables, in this order.
inline constexpr std::array<std::string_view, 12> kServerTablesSql = {
    "CREATE TABLE IF NOT EXISTS paired_devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, paired_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tab_meal_deal_selections (id TEXT PRIMARY KEY, product_id TEXT, tab_item_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS tab_meal_deal_selection_extras (id TEXT PRIMARY KEY, tab_meal_deal_selection_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS local_order_counter (id INTEGER PRIMARY KEY CHECK (id = 1), last_number INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS tab_combo_upsells (id TEXT PRIMARY KEY, tab_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS tab_combo_upsell_items (id TEXT PRIMARY KEY, product_id TEXT, tab_combo_upsell_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS tab_combo_upsell_item_extras (id TEXT PRIMARY KEY, tab_combo_upsell_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS order_item_meal_deal_selections (id TEXT PRIMARY KEY, product_id TEXT, order_item_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS order_item_meal_deal_selection_extras (id TEXT PRIMARY KEY, order_item_meal_deal_selection_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS order_item_combo_upsells (id TEXT PRIMARY KEY, order_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS order_item_combo_upsell_items (id TEXT PRIMARY KEY, product_id TEXT, order_item_combo_upsell_id TEXT NOT NULL, slot_name TEXT NOT NULL DEFAULT '', product_name TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS order_item_combo_upsell_item_extras (id TEXT PRIMARY KEY, order_item_combo_upsell_item_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', category_name TEXT NOT NULL DEFAULT '', price REAL NOT NULL DEFAULT 0, quantity INTEGER NOT NULL DEFAULT 1, is_free INTEGER NOT NULL DEFAULT 0)",
};

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view statement;
};

// Columns of the interface's tables that the routes rely on, added in this
// order when missing. Names come from this list only.
inline constexpr std::array<ColumnMigration, 10> COLUMN_MIGRATIONS = {{
    {"tab_items", "is_deleted", "ALTER TABLE tab_items ADD COLUMN is_deleted INTEGER NOT NULL DEFAULT 0"},
    {"tab_items", "created_at", "ALTER TABLE tab_items ADD COLUMN created_at TEXT NOT NULL DEFAULT ''"},
    {"tabs", "diners_json", "ALTER TABLE tabs ADD COLUMN diners_json TEXT NOT NULL DEFAULT '[]'"},
    {"tab_items", "diner_json", "ALTER TABLE tab_items ADD COLUMN diner_json TEXT"},
    {"tabs", "booking_id", "ALTER TABLE tabs ADD COLUMN booking_id TEXT"},
    {"tabs", "use_event_pricing", "ALTER TABLE tabs ADD COLUMN use_event_pricing INTEGER NOT NULL DEFAULT 0"},
    {"tab_items", "price_tier",
     "ALTER TABLE tab_items ADD COLUMN price_tier TEXT NOT NULL DEFAULT 'Standard'"},
    {"tab_items", "retail_service_type", "ALTER TABLE tab_items ADD COLUMN retail_service_type TEXT"},
    {"orders", "booking_id", "ALTER TABLE orders ADD COLUMN booking_id TEXT"},
    {"order_items", "price_tier",
     "ALTER TABLE order_items ADD COLUMN price_tier TEXT NOT NULL DEFAULT 'Standard'"},
}};

// The names are bound rather than spliced into the text, so the query never
// depends on what a name contains.
inline constexpr std::string_view kColumnPresenceSql =
    "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?";

// Run after the column migrations.
inline constexpr std::string_view kHappyHourSchedulesTableSql =
    "CREATE TABLE IF NOT EXISTS happy_hour_schedules (id TEXT PRIMARY KEY, day_of_week INTEGER NOT NULL DEFAULT 0, start_time TEXT NOT NULL DEFAULT '00:00', end_time TEXT NOT NULL DEFAULT '00:00', is_active INTEGER NOT NULL DEFAULT 1, label TEXT)";
inline constexpr std::string_view kVenueEventWindowsTableSql =
    "CREATE TABLE IF NOT EXISTS venue_event_windows (booking_id TEXT PRIMARY KEY, starts_at TEXT NOT NULL, ends_at TEXT NOT NULL, label TEXT)";

// The table work above, each statement on its own pooled connection on the
// blocking pool. The caller holds DB_WRITE_LOCK. Ends at the first failing
// statement with the database's error text; a failing presence query only
// counts as a missing column.
boost::asio::awaitable<std::expected<void, std::string>> prepare_server_tables(std::shared_ptr<Pool> pool);

}  // namespace tavolin::server
