// GET /api/sync/catalog for a venue of 2,000 products (half with a size,
// a quarter with two extras in an extra category, one in twenty a meal deal
// with two slots), 200 shared extras in 20 categories, 50 categories, 30
// staff and 100 tables: through the route (router, blocking-pool hop, pooled
// connection, rows written as JSON text), on a connection of our own, and as
// the same fourteen statements through the SQLite C API, reading every
// column of every row. BM_SnapshotRatio takes in turns the connection form,
// the C API and the same statements converted to Json values and written
// (how the snapshot was built before it was written straight as text), and
// reports `ratio` (ours over the C API's in CPU time; goal: at most 2),
// `values_ratio` (the Json values' over the C API's) and the statements per
// snapshot, for 500, 2,000 and 8,000 products.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/runtime.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/sync.h"
#include "server/state.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <time.h>
#include <unistd.h>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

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

std::string venue_sql(int products) {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "ui" / "schema.sql");
  std::ostringstream sql;
  sql << in.rdbuf() << "BEGIN;";
  for (int c = 0; c < 50; ++c) {
    sql << fmt::format(
        "INSERT INTO categories (id, name, parent_id, sort_order, image_url) VALUES "
        "('cat-{0}', 'Category {0}', {1}, {0}, '/img/cat-{0}.png');",
        c, c < 10 ? "NULL" : fmt::format("'cat-{}'", c % 10));
  }
  for (int g = 0; g < 5; ++g) {
    sql << fmt::format(
        "INSERT INTO course_groups (id, name, sort_order) VALUES ('cg-{0}', 'Course {0}', {0});", g);
  }
  for (int e = 0; e < 20; ++e) {
    sql << fmt::format(
        "INSERT INTO extra_categories (id, name, sort_order) VALUES ('ec-{0}', 'Extras {0}', {0});", e);
  }
  for (int x = 0; x < 200; ++x) {
    sql << fmt::format(
        "INSERT INTO extras (id, extra_category_id, name, price, sort_order) VALUES "
        "('ex-{0}', 'ec-{1}', 'Extra {0}', {2}, {0});",
        x, x % 20, 0.25 * (x % 8));
  }
  for (int p = 0; p < products; ++p) {
    sql << fmt::format(
        "INSERT INTO products (id, name, description, slug, base_price, vat_percentage, sort_order) VALUES "
        "('p-{0}', 'Product {0}', 'A fine dish, number {0}', 'product-{0}', {1}, 20, {0});"
        "INSERT INTO product_categories (product_id, category_id) VALUES ('p-{0}', 'cat-{2}');",
        p, 2.5 + (p % 40) * 0.5, p % 50);
    if (p % 2 == 0) {
      sql << fmt::format(
          "INSERT INTO product_sizes (id, product_id, name, price, sort_order) VALUES "
          "('s-{0}', 'p-{0}', 'Large', 1.5, 1);",
          p);
      if (p % 4 == 0) {
        sql << fmt::format(
            "INSERT INTO product_size_options (id, product_size_id, name, surplus) VALUES "
            "('so-{0}', 's-{0}', 'Oat', 0.35);",
            p);
      }
    }
    if (p % 4 == 1) {
      sql << fmt::format(
          "INSERT INTO product_extra_categories (id, product_id, category_name, sort_order) VALUES "
          "('pec-{0}', 'p-{0}', 'Sauces', 1);"
          "INSERT INTO product_extras (id, product_extra_category_id, extra_id, extra_name, extra_price) VALUES "
          "('pe-{0}-a', 'pec-{0}', 'ex-1', 'Extra 1', 0.5), ('pe-{0}-b', 'pec-{0}', 'ex-2', 'Extra 2', 0.75);",
          p);
    }
    if (p % 20 == 3) {
      sql << fmt::format(
          "INSERT INTO meal_deal_options (id, product_id, name, sort_order) VALUES "
          "('mdo-{0}-a', 'p-{0}', 'Main', 1), ('mdo-{0}-b', 'p-{0}', 'Side', 2);"
          "INSERT INTO meal_deal_option_products (id, meal_deal_option_id, product_id, product_name, has_extras) VALUES "
          "('mdp-{0}-a', 'mdo-{0}-a', 'p-1', 'Product 1', 1), ('mdp-{0}-b', 'mdo-{0}-b', 'p-2', 'Product 2', 0);",
          p);
    }
  }
  for (int s = 0; s < 30; ++s) {
    sql << fmt::format(
        "INSERT INTO pos_staff (id, name, pin_hash, role, colour, is_active) VALUES "
        "('staff-{0}', 'Staff {0}', '$2b$10$abcdefghijklmnopqrstuuJ1Wf0lSLNhF4B9bZ/8bF2z3QqTQx6S', 'Staff', '#123456', {1});",
        s, s % 6 == 0 ? 0 : 1);
  }
  for (int t = 0; t < 100; ++t) {
    sql << fmt::format(
        "INSERT INTO tables (id, name, capacity, section, sort_order, floor_plan_id, x, y, allocated_staff_ids) VALUES "
        "('table-{0}', 'Table {0}', 4, 'Main', {0}, 'fp-1', {1}, {2}, '[\"staff-{3}\"]');",
        t, 20.0 * (t % 10), 30.0 * (t / 10), t % 30);
  }
  sql << "COMMIT;";
  return sql.str();
}

struct Venue {
  TempFile file{"epos.db"};
  ServerSlots slots;
  std::optional<AppState> state;
  std::string error;

  explicit Venue(int products) {
    auto conn = Connection::open(file.path());
    if (!conn) {
      error = conn.error();
      return;
    }
    if (auto done = conn->execute_batch(venue_sql(products)); !done) {
      error = done.error();
      return;
    }
    std::optional<std::expected<AppState, std::string>> started;
    auto start = [&]() -> boost::asio::awaitable<void> {
      started.emplace(co_await init_server_state(nullptr, file.path().string(), system_clock(), slots));
    };
    boost::asio::co_spawn(runtime().executor(), start(), boost::asio::use_future).get();
    if (!*started) {
      error = started->error();
      return;
    }
    state.emplace(std::move(**started));
  }
};

// Venues are costly to make; one per size for the whole run.
Venue& venue_of(int products) {
  static std::map<int, std::unique_ptr<Venue>> venues;
  auto& venue = venues[products];
  if (!venue) venue = std::make_unique<Venue>(products);
  return *venue;
}

int count_statement(unsigned, void* count, void*, void*) {
  ++*static_cast<int*>(count);
  return 0;
}

// Every row of every snapshot statement, each column read by its type.
bool snapshot_through_c_api(sqlite3* db) {
  for (const auto& statement : kSyncCatalogStatements) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, statement.sql.data(), static_cast<int>(statement.sql.size()), &stmt,
                           nullptr) != SQLITE_OK) {
      return false;
    }
    const int columns = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
          case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(stmt, c)); break;
          default: break;
        }
      }
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

void BM_SnapshotRoute(benchmark::State& bench) {
  Venue& venue = venue_of(static_cast<int>(bench.range(0)));
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  Router router;
  (void)add_routes(router, sync_routes(), std::make_shared<const AppState>(*venue.state));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    Request request;
    request.method = "GET";
    request.path = "/api/sync/catalog";
    Response response = boost::asio::co_spawn(runtime().executor(), router.handle(std::move(request)),
                                              boost::asio::use_future)
                            .get();
    if (response.status != 200) return bench.SkipWithError(response.body.c_str());
    bytes = response.body.size();
  }
  bench.counters["body_bytes"] = static_cast<double>(bytes);
}

// The route's work on one connection of our own: the rows written as text.
void BM_SnapshotOnConnection(benchmark::State& bench) {
  Venue& venue = venue_of(static_cast<int>(bench.range(0)));
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  auto conn = Connection::open(venue.file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  for (auto _ : bench) {
    auto snapshot = load_sync_catalog(*conn);
    if (!snapshot) return bench.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot->data());
  }
}

// The same statements through one Json value per row, then write_json.
std::expected<std::string, std::string> snapshot_through_values(Connection& conn) {
  Json snapshot = Json::object();
  for (std::size_t i = 0; i < kSyncCatalogStatements.size(); ++i) {
    const auto& [key, sql] = kSyncCatalogStatements[i];
    auto rows = i < 2 ? query_json_objects(conn, sql) : query_json_objects_if_present(conn, sql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    snapshot[std::string(key)] = Json(std::move(*rows));
  }
  return write_json(snapshot);
}

void BM_SnapshotSqliteDirect(benchmark::State& bench) {
  Venue& venue = venue_of(static_cast<int>(bench.range(0)));
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(venue.file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : bench) {
    if (!snapshot_through_c_api(db)) return bench.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_close(db);
}

// CPU time of this thread: the forms all run on it, and unlike the wall
// clock it leaves out the time other work on a shared machine takes.
std::chrono::nanoseconds thread_cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The three forms in turn on the same venue; `ratio` is ours over the C
// API's, `values_ratio` the Json values' over the C API's, `statements` what
// one snapshot ran on our connection.
void BM_SnapshotRatio(benchmark::State& bench) {
  Venue& venue = venue_of(static_cast<int>(bench.range(0)));
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  auto conn = Connection::open(venue.file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  int statements = 0;
  sqlite3* db = nullptr;
  sqlite3_open_v2(venue.file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::chrono::nanoseconds ours{0}, values{0}, direct{0};
  for (auto _ : bench) {
    sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, count_statement, &statements);
    statements = 0;
    const auto start = thread_cpu_now();
    auto snapshot = load_sync_catalog(*conn);
    if (!snapshot) return bench.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot->data());
    const auto written = thread_cpu_now();
    sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
    if (!snapshot_through_c_api(db)) return bench.SkipWithError(sqlite3_errmsg(db));
    const auto read = thread_cpu_now();
    auto through_values = snapshot_through_values(*conn);
    if (!through_values) return bench.SkipWithError(through_values.error().c_str());
    benchmark::DoNotOptimize(through_values->data());
    const auto end = thread_cpu_now();
    ours += written - start;
    direct += read - written;
    values += end - read;
  }
  sqlite3_close(db);
  const auto over_direct = [&](std::chrono::nanoseconds t) {
    return static_cast<double>(t.count()) / static_cast<double>(direct.count());
  };
  bench.counters["ratio"] = over_direct(ours);
  bench.counters["values_ratio"] = over_direct(values);
  bench.counters["statements"] = statements;
}

BENCHMARK(BM_SnapshotRoute)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotOnConnection)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotSqliteDirect)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotRatio)->Arg(500)->Arg(2000)->Arg(8000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
