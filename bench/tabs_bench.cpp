// GET /api/tabs with 200 open tabs of 10 items each (one extra per item, a
// meal-deal selection with an extra on every other item, a combo upsell on
// every fifth, one bill and one notice per tab): through the route (router,
// blocking-pool hop, pooled connection, row conversion, joins, JSON text)
// against the same statements through the SQLite C API on one connection,
// reading every column of every row and collecting the ids for the IN lists.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/runtime.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/routes/core/tab_views.h"
#include "server/routes/tabs.h"
#include "server/state.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tavolin;
using namespace tavolin::server;

// Each benchmark passes this to SetItemsProcessed, so the reported items per second are tabs per
// second, not rows.
constexpr int kTabs = 200;
// With 200 tabs this makes 2000 items, and as many item extras. The modulo tests in venue_sql then
// give each tab five meal-deal selections (items 0, 2, 4, 6, 8) and two upsells (items 0 and 5).
constexpr int kItemsPerTab = 10;

// Owns a fresh directory rather than a single file, so whatever SQLite writes beside the database
// goes away with it in the destructor.
class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    std::string folder = (std::filesystem::temp_directory_path() / "tavolin-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why the template sits in a mutable
    // string. The returned pointer refers to that same buffer, and dir_ takes its own copy before
    // the string goes out of scope.
    dir_ = ::mkdtemp(folder.data());
    path_ = dir_ / name;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Builds one SQL script: the UI schema first, then the rows. Ids are derived from the loop
// counters, so child rows can name their parents without a lookup: item 4 of tab 3 is 'item-3-4',
// its selection 's-item-3-4' and that selection's extra 'sx-item-3-4'.
std::string venue_sql() {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "ui" / "schema.sql");
  std::ostringstream sql;
  // The transaction opens after the schema text and covers all the inserts, which spares SQLite a
  // commit for each of the thousands of rows.
  sql << in.rdbuf() << "BEGIN;";
  for (int t = 0; t < kTabs; ++t) {
    sql << fmt::format(
        "INSERT INTO tabs (id, table_id, staff_name, created_at, updated_at) "
        "VALUES ('tab-{0}', 'table-{0}', 'Ana', '2026-01-01T12:00:00+00:00', '2026-01-01T12:00:00+00:00');"
        "INSERT INTO bills (id, tab_id, name, created_at, updated_at) VALUES ('bill-{0}', 'tab-{0}', 'Bill', 'x', 'x');"
        "INSERT INTO tab_allergen_notices VALUES ('n-{0}', 'tab-{0}', 'a', 'Nuts', 'NU', 'nut', '#a50', NULL);",
        t);
    for (int i = 0; i < kItemsPerTab; ++i) {
      const std::string item = fmt::format("item-{}-{}", t, i);
      // Argument {3} brings its own quotes, so that odd items get a bare NULL and not the text
      // 'NULL'; even items go on the tab's bill. The minute is the item index padded to two
      // digits, so item 7 gets 12:07 and sorting by created_at as text keeps the items of a tab in
      // order. Doubled braces come out as single ones in the JSON.
      sql << fmt::format(
          "INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at, bill_id, diner_json) "
          "VALUES ('{0}', 'tab-{1}', 'Fish & chips', 1, 12.5, 12.5, '2026-01-01T12:{2:02}:00+00:00', {3}, '{{\"id\":\"d1\"}}');"
          "INSERT INTO tab_item_extras (id, tab_item_id, name, price) VALUES ('x-{0}', '{0}', 'Peas', 1.0);",
          item, t, i, i % 2 == 0 ? fmt::format("'bill-{}'", t) : "NULL");
      if (i % 2 == 0) {
        sql << fmt::format(
            "INSERT INTO tab_meal_deal_selections (id, tab_item_id, slot_name, product_name) VALUES ('s-{0}', '{0}', 'Side', 'Chips');"
            "INSERT INTO tab_meal_deal_selection_extras (id, tab_meal_deal_selection_id, name) VALUES ('sx-{0}', 's-{0}', 'Salt');",
            item);
      }
      if (i % 5 == 0) {
        sql << fmt::format(
            "INSERT INTO tab_combo_upsells (id, tab_item_id, name, price) VALUES ('u-{0}', '{0}', 'Large', 2);"
            "INSERT INTO tab_combo_upsell_items (id, tab_combo_upsell_id, product_name) VALUES ('ui-{0}', 'u-{0}', 'Cola');"
            "INSERT INTO tab_combo_upsell_item_extras (id, tab_combo_upsell_item_id, name) VALUES ('ux-{0}', 'ui-{0}', 'Ice');",
            item);
      }
    }
  }
  sql << "COMMIT;";
  return sql.str();
}

// A seeded database with a server state started on it. Callers test state before use; when it is
// empty, error tells which step failed. Members are destroyed in reverse order, so state goes
// before slots, and the directory is removed last.
struct Venue {
  TempFile file{"epos.db"};
  ServerSlots slots;
  std::optional<AppState> state;
  std::string error;

  Venue() {
    auto conn = Connection::open(file.path());
    if (!conn) {
      error = conn.error();
      return;
    }
    if (auto done = conn->execute_batch(venue_sql()); !done) {
      error = done.error();
      return;
    }
    // A wrapper, since the future of co_spawn wants a default-constructible result.
    std::optional<std::expected<AppState, std::string>> started;
    // The coroutine reaches its captures through this lambda object, so the lambda has a name and
    // outlives the call. Blocking on the future below keeps it and the captured locals alive until
    // the coroutine has finished.
    auto start = [&]() -> boost::asio::awaitable<void> {
      started.emplace(co_await init_server_state(nullptr, file.path().string(), system_clock(), slots));
    };
    boost::asio::co_spawn(runtime().executor(), start(), boost::asio::use_future).get();
    if (!*started) {
      error = started->error();
      return;
    }
    // The first dereference opens the optional, the second the expected; both are known to hold a
    // value here.
    state.emplace(std::move(**started));
  }
};

void BM_ListOpenTabsRoute(benchmark::State& bench) {
  Venue venue;
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  Router router;
  (void)add_routes(router, tab_routes(), std::make_shared<const AppState>(*venue.state));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    // Built anew in each iteration because handle takes it by move.
    Request request;
    request.method = "GET";
    request.path = "/api/tabs";
    // The coroutine runs on the runtime's executor while this thread blocks on the future, so an
    // iteration covers the whole round trip.
    Response response = boost::asio::co_spawn(runtime().executor(), router.handle(std::move(request)),
                                              boost::asio::use_future)
                            .get();
    if (response.status != 200) return bench.SkipWithError(response.body.c_str());
    bytes = response.body.size();
  }
  bench.counters["body_bytes"] = static_cast<double>(bytes);
  bench.SetItemsProcessed(bench.iterations() * kTabs);
}

// The route's work without the router and the blocking-pool hop: the
// views' JSON text on one connection of the test's own.
void BM_CollectOpenTabsOnConnection(benchmark::State& bench) {
  Venue venue;
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  auto conn = Connection::open(venue.file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  for (auto _ : bench) {
    auto tabs = open_tabs_view_text(*conn);
    if (!tabs) return bench.SkipWithError(tabs.error().c_str());
    // Keeps the compiler from treating the built text as unused.
    benchmark::DoNotOptimize(tabs->data());
  }
  bench.SetItemsProcessed(bench.iterations() * kTabs);
}

// Every row of `sql` with `ids` bound as one JSON array (none for no ids),
// each column read by its type; the text of the `id` column of each row goes
// to `out_ids`.
bool run_rows(sqlite3* db, const std::string& sql, const std::vector<std::string>& ids,
              std::vector<std::string>* out_ids) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  std::string list;
  if (!ids.empty()) {
    // One array such as ["tab-0","tab-1"] fills the single placeholder, so the SQL text stays the
    // same for any number of ids.
    list = write_json(Json(ids));
    // SQLITE_STATIC makes SQLite read the buffer without copying it. That is why list is declared
    // outside this block: it must stay unchanged until the statement is finalized.
    sqlite3_bind_text(stmt, 1, list.data(), static_cast<int>(list.size()), SQLITE_STATIC);
  }
  const int columns = sqlite3_column_count(stmt);
  int id_column = -1;
  for (int c = 0; c < columns; ++c) {
    if (std::string_view(sqlite3_column_name(stmt, c)) == "id") id_column = c;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      // The type is asked before any column read, since a converting read can change what SQLite
      // reports. NULL and blob columns fall to the default and are not fetched.
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(stmt, c)); break;
        default: break;
      }
    }
    if (out_ids && id_column >= 0) {
      // Copied at once, because the next step invalidates the pointer.
      out_ids->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, id_column)));
    }
  }
  // Needed before the connection closes: sqlite3_close refuses while a statement is still open.
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// The list's own statements, as the route runs them.
constexpr std::string_view kOpenTabsSql = "SELECT * FROM tabs WHERE status = 'Open'";
constexpr std::string_view kOpenTabItemsSql =
    "SELECT * FROM tab_items WHERE tab_id IN (SELECT value FROM json_each(?)) AND is_deleted = 0 "
    "ORDER BY created_at ASC";
constexpr std::string_view kOpenTabBillsSql =
    "SELECT * FROM bills WHERE tab_id IN (SELECT value FROM json_each(?)) ORDER BY created_at ASC";
constexpr std::string_view kOpenTabNoticesSql =
    "SELECT * FROM tab_allergen_notices WHERE tab_id IN (SELECT value FROM json_each(?))";
// The view's child statements, as the view runs them.
constexpr std::string_view kItemExtrasSql =
    "SELECT * FROM tab_item_extras WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionsSql =
    "SELECT * FROM tab_meal_deal_selections WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kSelectionExtrasSql =
    "SELECT * FROM tab_meal_deal_selection_extras WHERE tab_meal_deal_selection_id IN "
    "(SELECT value FROM json_each(?))";
// venue_sql inserts no overrides, so this mostly measures the cost of a lookup that finds nothing.
constexpr std::string_view kOverridesSql =
    "SELECT * FROM tab_item_allergen_overrides WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellsSql =
    "SELECT * FROM tab_combo_upsells WHERE tab_item_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemsSql =
    "SELECT * FROM tab_combo_upsell_items WHERE tab_combo_upsell_id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kUpsellItemExtrasSql =
    "SELECT * FROM tab_combo_upsell_item_extras WHERE tab_combo_upsell_item_id IN "
    "(SELECT value FROM json_each(?))";

void BM_ListOpenTabsSqliteDirect(benchmark::State& bench) {
  Venue venue;
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(venue.file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : bench) {
    // Declared inside the loop so that ids do not pile up from one iteration to the next.
    std::vector<std::string> tabs, items, selections, upsells, upsell_items;
    // The order matters: each statement binds ids collected by an earlier one, from tabs to items,
    // then to selections and upsells, then to upsell items. The && chain stops at the first
    // failure. Every call prepares its statement again, so that cost is part of the measured time.
    bool ok = run_rows(db, std::string(kOpenTabsSql), {}, &tabs) &&
              run_rows(db, std::string(kOpenTabItemsSql), tabs, &items) &&
              run_rows(db, std::string(kItemExtrasSql), items, nullptr) &&
              run_rows(db, std::string(kSelectionsSql), items, &selections) &&
              run_rows(db, std::string(kSelectionExtrasSql), selections, nullptr) &&
              run_rows(db, std::string(kOverridesSql), items, nullptr) &&
              run_rows(db, std::string(kUpsellsSql), items, &upsells) &&
              run_rows(db, std::string(kUpsellItemsSql), upsells, &upsell_items) &&
              run_rows(db, std::string(kUpsellItemExtrasSql), upsell_items, nullptr) &&
              run_rows(db, std::string(kOpenTabBillsSql), tabs, nullptr) &&
              run_rows(db, std::string(kOpenTabNoticesSql), tabs, nullptr);
    if (!ok) return bench.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  bench.SetItemsProcessed(bench.iterations() * kTabs);
}

// Wall-clock time is needed here because this thread mostly waits on the future, and its own CPU
// time would miss work done on other threads. The other two use it as well, so the three figures
// compare directly.
BENCHMARK(BM_ListOpenTabsRoute)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectOpenTabsOnConnection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListOpenTabsSqliteDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
