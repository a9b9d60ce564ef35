// GET /api/kds/tickets with 100 open tickets of 8 lines (each line with one
// extra, every other line with a diner), beside 100 bumped tickets that are
// not listed: through the route (router, blocking-pool hop, pooled
// connection, rows written as JSON text, joins); the route's work on one
// connection of the benchmark's own, with the statements it runs counted by
// SQLite's trace hook; and the same three statements through the SQLite C
// API, reading every column of every row and collecting the ids for the
// lists. Each runs with 1 and with 100 open tickets: the statement count must
// not move. BM_KdsTicketsRatio takes in turns the connection form, the C API
// and the same statements converted to Json values, joined and written (how
// the list was built before it was written straight as text), and reports
// `ratio` (ours over the C API's in CPU time; goal: at most 2) and
// `values_ratio`.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/runtime.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/kds.h"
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tavolin;
using namespace tavolin::server;

constexpr int kLinesPerTicket = 8;
constexpr int kBumpedTickets = 100;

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

std::string venue_sql(int open_tickets) {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "ui" / "schema.sql");
  std::ostringstream sql;
  sql << in.rdbuf() << "BEGIN;";
  for (int t = 0; t < open_tickets + kBumpedTickets; ++t) {
    const bool open = t < open_tickets;
    sql << fmt::format(
        "INSERT INTO kds_tickets (id, tab_id, order_number, table_name, staff_name, status, "
        "allergen_notices_json, created_at, updated_at) VALUES ('kt-{0}', 'tab-{0}', 'Table {0}', "
        "'Table {0}', 'Ana', '{1}', '[{{\"allergenId\":\"al-2\"}}]', '2026-01-01T10:{2:02}:{3:02}.000Z', "
        "'2026-01-01T10:00:00.000Z');",
        t, open ? (t % 3 == 0 ? "New" : "InProgress") : "Bumped", (t / 60) % 60, t % 60);
    for (int i = 0; i < kLinesPerTicket; ++i) {
      const std::string line = fmt::format("kl-{}-{}", t, i);
      sql << fmt::format(
          "INSERT INTO kds_ticket_items (id, kds_ticket_id, tab_item_id, product_name, quantity, "
          "course_group_name, course_group_sort_order, fired_at, diner_json) VALUES ('{0}', 'kt-{1}', "
          "'item-{1}-{2}', 'Fish & chips', 1, 'Mains', {3}, '2026-01-01T10:00:00.000Z', {4});"
          "INSERT INTO kds_ticket_item_extras (id, kds_ticket_item_id, name, category_name) "
          "VALUES ('x-{0}', '{0}', 'Peas', 'Sides');",
          line, t, i, (kLinesPerTicket - i) % 3,
          i % 2 == 0 ? "'{\"allergies\":[],\"id\":\"d1\",\"name\":\"Bo\"}'" : "NULL");
    }
  }
  sql << "COMMIT;";
  return sql.str();
}

struct Venue {
  TempFile file{"epos.db"};
  ServerSlots slots;
  std::optional<AppState> state;
  std::string error;

  explicit Venue(int open_tickets) {
    auto conn = Connection::open(file.path());
    if (!conn) {
      error = conn.error();
      return;
    }
    if (auto done = conn->execute_batch(venue_sql(open_tickets)); !done) {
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

void BM_ListKdsTicketsRoute(benchmark::State& bench) {
  const int open_tickets = static_cast<int>(bench.range(0));
  Venue venue(open_tickets);
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  Router router;
  (void)add_routes(router, kds_routes(), std::make_shared<const AppState>(*venue.state));
  std::size_t bytes = 0;
  for (auto _ : bench) {
    Request request;
    request.method = "GET";
    request.path = "/api/kds/tickets";
    Response response = boost::asio::co_spawn(runtime().executor(), router.handle(std::move(request)),
                                              boost::asio::use_future)
                            .get();
    if (response.status != 200) return bench.SkipWithError(response.body.c_str());
    bytes = response.body.size();
  }
  bench.counters["body_bytes"] = static_cast<double>(bytes);
  bench.SetItemsProcessed(bench.iterations() * open_tickets);
}

int count_statement(unsigned, void* counter, void*, void*) {
  ++*static_cast<std::int64_t*>(counter);
  return 0;
}

// The route's work without the router and the blocking-pool hop, on one
// connection whose statements are counted.
void BM_CollectKdsTicketsOnConnection(benchmark::State& bench) {
  const int open_tickets = static_cast<int>(bench.range(0));
  Venue venue(open_tickets);
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  auto conn = Connection::open(venue.file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  std::int64_t statements = 0;
  sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, count_statement, &statements);
  for (auto _ : bench) {
    auto tickets = kds_tickets_text(*conn);
    if (!tickets) return bench.SkipWithError(tickets.error().c_str());
    benchmark::DoNotOptimize(tickets->data());
  }
  sqlite3_trace_v2(conn->handle(), 0, nullptr, nullptr);
  if (auto tickets = kds_tickets_text(*conn);
      !tickets || Json::parse(*tickets).size() != static_cast<std::size_t>(open_tickets)) {
    return bench.SkipWithError("ticket count");
  }
  bench.counters["statements"] = static_cast<double>(statements) / static_cast<double>(bench.iterations());
  bench.SetItemsProcessed(bench.iterations() * open_tickets);
}

// Every row of `sql` with `ids` bound as one JSON array (none for no ids),
// each column read by its type; the `id` of each row goes to `out_ids`.
bool run_rows(sqlite3* db, std::string_view sql, const std::vector<std::string>& ids,
              std::vector<std::string>* out_ids) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  std::string list;
  if (!ids.empty()) {
    list = write_json(Json(ids));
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
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
        case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(stmt, c)); break;
        default: break;
      }
    }
    if (out_ids && id_column >= 0) {
      out_ids->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, id_column)));
    }
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

bool tickets_through_c_api(sqlite3* db) {
  std::vector<std::string> tickets, lines;
  return run_rows(db, kKdsTicketsSql, {}, &tickets) && run_rows(db, kKdsItemsSql, tickets, &lines) &&
         run_rows(db, kKdsExtrasSql, lines, nullptr);
}

void BM_ListKdsTicketsSqliteDirect(benchmark::State& bench) {
  const int open_tickets = static_cast<int>(bench.range(0));
  Venue venue(open_tickets);
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(venue.file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  for (auto _ : bench) {
    if (!tickets_through_c_api(db)) return bench.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_close(db);
  bench.SetItemsProcessed(bench.iterations() * open_tickets);
}

// The list through one Json value per row, joined through GroupMap, then
// write_json.
std::expected<std::string, std::string> tickets_through_values(Connection& conn) {
  auto tickets = query_json_objects(conn, kKdsTicketsSql, {}, DinerText::as_null);
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  if (tickets->empty()) return write_json(Json::array());
  auto items =
      query_json_objects(conn, kKdsItemsSql, {id_list_param(collect_ids(*tickets))}, DinerText::as_null);
  if (!items) return std::unexpected(std::move(items.error()));
  GroupMap extras_by_item;
  if (const auto item_ids = collect_ids(*items); !item_ids.empty()) {
    auto extras = query_json_objects(conn, kKdsExtrasSql, {id_list_param(item_ids)});
    if (!extras) return std::unexpected(std::move(extras.error()));
    group_by(extras_by_item, std::move(*extras), "kdsTicketItemId");
  }
  GroupMap items_by_ticket;
  group_by(items_by_ticket, attach_children(std::move(*items), extras_by_item, "extras"), "kdsTicketId");
  return write_json(Json(attach_children(std::move(*tickets), items_by_ticket, "items")));
}

// CPU time of this thread: the forms all run on it, and unlike the wall
// clock it leaves out the time other work on a shared machine takes.
std::chrono::nanoseconds thread_cpu_now() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The three forms in turn on the same venue.
void BM_KdsTicketsRatio(benchmark::State& bench) {
  const int open_tickets = static_cast<int>(bench.range(0));
  Venue venue(open_tickets);
  if (!venue.state) return bench.SkipWithError(venue.error.c_str());
  auto conn = Connection::open(venue.file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  sqlite3* db = nullptr;
  sqlite3_open_v2(venue.file.path().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::chrono::nanoseconds ours{0}, values{0}, direct{0};
  for (auto _ : bench) {
    const auto start = thread_cpu_now();
    auto text = kds_tickets_text(*conn);
    if (!text) return bench.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text->data());
    const auto written = thread_cpu_now();
    if (!tickets_through_c_api(db)) return bench.SkipWithError(sqlite3_errmsg(db));
    const auto read = thread_cpu_now();
    auto through_values = tickets_through_values(*conn);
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
}

BENCHMARK(BM_ListKdsTicketsRoute)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectKdsTicketsOnConnection)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListKdsTicketsSqliteDirect)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_KdsTicketsRatio)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
