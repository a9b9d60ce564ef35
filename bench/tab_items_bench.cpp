// Adding one item to a tab, one transaction each: the till's whole path on a
// connection (operation look-up, pricing against the catalogue, the insert,
// the replay record, the tab's stamp) against the same two rows written
// straight through the SQLite C API with statements prepared once.
#include "common/clock.h"
#include "common/db.h"
#include "common/local_time.h"
#include "server/routes/tab_items.h"
#include "server/schema.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace tavolin;
using namespace tavolin::server;

class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    std::string folder = (std::filesystem::temp_directory_path() / "tavolin-bench-XXXXXX").string();
    dir_ = ::mkdtemp(folder.data());
    path_ = dir_ / name;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

std::string read_source(const char* relative) {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The schema, the shared tables, an open tab and the product sold.
std::expected<Connection, std::string> venue(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) return conn;
  for (auto statement : lan_table_statements(LAN_TABLES_SQL))
    if (auto done = conn->execute(statement); !done) return std::unexpected(done.error());
  const std::string setup = read_source("ui/schema.sql") + R"sql(
    INSERT INTO tabs (id, staff_name, created_at, updated_at) VALUES ('tab-1', 'Ana', 't', 't');
    INSERT INTO products (id, name, base_price, vat_percentage) VALUES ('cola', 'Cola', 1.5, 20);
  )sql";
  if (auto done = conn->execute_batch(setup); !done) return std::unexpected(done.error());
  return conn;
}

void BM_AddItemOnConnection(benchmark::State& bench) {
  TempFile file("epos.db");
  auto conn = venue(file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  const TimeZone& zone = TimeZone::utc();
  std::int64_t n = 0;
  for (auto _ : bench) {
    const Json item = {{"clientOpId", fmt::format("op-{}", n++)}, {"productId", "cola"}, {"quantity", 1},
                       {"unitPrice", 1.5}, {"extrasTotal", 0}, {"lineTotal", 1.5}};
    if (!conn->execute("BEGIN IMMEDIATE")) return bench.SkipWithError("begin");
    auto done = add_items_in_transaction(*conn, "tab-1", {item}, system_clock(), zone);
    if (!done) return bench.SkipWithError(done.error().text.c_str());
    if (!conn->execute("COMMIT")) return bench.SkipWithError("commit");
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_InsertItemSqliteDirect(benchmark::State& bench) {
  TempFile file("epos.db");
  {
    auto conn = venue(file.path());
    if (!conn) return bench.SkipWithError(conn.error().c_str());
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* item = nullptr;
  sqlite3_stmt* record = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO tab_items (id, tab_id, product_id, quantity, unit_price, extras_total, "
                     "line_total, product_name, created_at, price_tier, vat_percentage) VALUES "
                     "(?, 'tab-1', 'cola', 1, 1.5, 0, 1.5, 'Cola', ?, 'Standard', 20)",
                     -1, &item, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO lan_operations VALUES (?, 'tab-1', ?, 'null')", -1, &record, nullptr);
  std::int64_t n = 0;
  for (auto _ : bench) {
    const std::string id = fmt::format("item-{}", n);
    const std::string op = fmt::format("op-{}", n++);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(item, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(item, 2, "2026-12-15T12:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_step(item);
    sqlite3_reset(item);
    sqlite3_bind_text(record, 1, op.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(record, 2, "{}", -1, SQLITE_STATIC);
    sqlite3_step(record);
    sqlite3_reset(record);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return bench.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(item);
  sqlite3_finalize(record);
  sqlite3_close(db);
  bench.SetItemsProcessed(bench.iterations());
}

}  // namespace

BENCHMARK(BM_AddItemOnConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertItemSqliteDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
