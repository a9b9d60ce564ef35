// The driver of bench/lan_load: starts the real till binary on a fixture
// venue (200 open tabs of 10 items, 100 paired devices) and measures, from
// outside on loopback, each row of the LAN load table against its anchor in
// the same run. Rounds are taken in turns (row, anchor, next row, ...) so
// that noise from other work on the machine falls on both sides alike; the
// figures printed are the medians over the rounds.
//
//   tavolin_lan_load [--rounds N] [--seconds S] [--only GROUP,...]
//                    GROUP: events, post (and six 3 s runs at 32 connections
//                    on one new till whose file grows, beside raw commits on a
//                    file growing alike), list, gated (the gated GET, discovery
//                    and the 404 rows, which share their anchors), tokens (the
//                    gated GET with the 100 devices' tokens in turn), large
//                    (the slowest of 30 answers of half a megabyte on one
//                    connection), fanout (one event to 2,000 sessions), memory
//                    (the till's resident memory before the loads, after them
//                    and 30 s later, then the same around lists of 10,000 tabs,
//                    and those lists against their statements, 4 at once;
//                    taken after every other group), evening (a service
//                    evening of --evening-minutes, default 10: the till's
//                    resident memory under a steady load; only when named)
//   tavolin_lan_load --hold     (starts the venue, prints its port, the till's
//                                pid and a token, and waits for end of input)
//
// HTTP rows use wrk (2 threads, 32 connections), but for the POST rows' p99,
// which the closed-loop client of load_client.h takes (wrk's latencies do not
// hold up there; the row prints both). The event row uses the small
// epoll WebSocket client below: 200 sessions, events published through the
// command bridge at a fixed rate, till CPU read from /proc.
#include "common/json.h"
#include "common/runtime.h"
#include "load_client.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "service_evening.h"
#include "support/http_client.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tavolin;
using namespace tavolin::testing;
using Clock = std::chrono::steady_clock;

int g_seconds = 5;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- The anchor server: a plain Beast HTTP server answering 404 ----------------

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

asio::awaitable<void> anchor_session(asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // "/large/N" answers N bytes, as a server that sends its answers at once
    // (no Nagle delay) would: the anchor of the large answers.
    if (std::string_view target = request.target(); target.starts_with("/large/")) {
      beast::error_code ignored;
      stream.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
      bhttp::response<bhttp::string_body> answer{bhttp::status::ok, request.version()};
      answer.body().assign(std::strtoul(std::string(target.substr(7)).c_str(), nullptr, 10), 'x');
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      auto [wec, m] = co_await bhttp::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
      if (wec || !request.keep_alive()) co_return;
      continue;
    }
    bhttp::response<bhttp::empty_body> answer{bhttp::status::not_found, request.version()};
    answer.keep_alive(request.keep_alive());
    answer.prepare_payload();
    auto [wec, m] = co_await bhttp::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
    if (wec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> anchor_listen(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), anchor_session(std::move(socket)), asio::detached);
  }
}

int run_anchor_server(int port_fd) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const unsigned port = acceptor.local_endpoint().port();
  if (::write(port_fd, &port, sizeof port) != sizeof port) return 1;
  ::close(port_fd);
  asio::co_spawn(io, anchor_listen(acceptor), asio::detached);
  std::vector<std::thread> threads;
  // As many threads as the till's connections have, counted the same way.
  const std::size_t count = std::max<std::size_t>(2, tavolin::usable_cpu_count());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- wrk -------------------------------------------------------------------------

struct WrkResult {
  double rate = 0;  // requests per second
  double p99_ms = 0;
  double mean_ms = 0;
  long non_2xx = 0;
};

double latency_ms(const std::string& text) {
  double value = std::atof(text.c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

// `seconds`: the run's length (--seconds when 0); `timeout_s`: how long wrk
// waits for an answer before it counts a time-out (wrk's own 2 s when 0).
WrkResult run_wrk(int threads, int connections, const std::string& url,
                  const std::vector<std::string>& headers, const std::string& script = {}, int seconds = 0,
                  int timeout_s = 0) {
  std::string command =
      fmt::format("wrk -t{} -c{} -d{}s --latency", threads, connections, seconds > 0 ? seconds : g_seconds);
  if (timeout_s > 0) command += fmt::format(" --timeout {}s", timeout_s);
  for (const auto& h : headers) command += " -H '" + h + "'";
  if (!script.empty()) command += " -s " + script;
  command += " " + url + " 2>&1";
  WrkResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    std::istringstream in(text);
    std::string first;
    in >> first;
    if (first == "Requests/sec:") in >> result.rate;
    if (first == "Latency") {  // the thread stats' line, not "Latency Distribution"
      std::string value;
      in >> value;
      if (!value.empty() && std::isdigit(static_cast<unsigned char>(value.front())))
        result.mean_ms = latency_ms(value);
    }
    if (first == "99%") {
      std::string value;
      in >> value;
      result.p99_ms = latency_ms(value);
    }
    if (first == "Non-2xx") {
      std::string rest;
      in >> rest >> rest >> rest;  // "or 3xx responses:"
      in >> result.non_2xx;
    }
  }
  ::pclose(pipe);
  return result;
}

// The POST rows' request as a whole, for the closed-loop client.
std::string post_tab_request(const std::string& token) {
  constexpr std::string_view kBody = R"({"staffName":"Load"})";
  return fmt::format(
      "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      token, kBody.size(), kBody);
}

// ---- Fixture ---------------------------------------------------------------------

std::string fixture_sql() {
  std::string sql = "BEGIN;\n";
  for (int t = 0; t < 200; ++t) {
    sql += fmt::format(
        "INSERT INTO tabs (id, staff_name, status, created_at, updated_at) VALUES "
        "('fix-{0:03}', 'Ana', 'Open', '2026-01-01T12:{1:02}:00+00:00', "
        "'2026-01-01T12:{1:02}:00+00:00');\n",
        t, t % 60);
    for (int i = 0; i < 10; ++i) {
      sql += fmt::format(
          "INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at) "
          "VALUES ('fix-{0:03}-{1}', 'fix-{0:03}', 'Item {1}', 1, 2.5, 2.5, "
          "'2026-01-01T12:00:{1:02}+00:00');\n",
          t, i);
    }
    sql += fmt::format(
        "INSERT INTO tab_item_extras (id, tab_item_id, name, price) VALUES "
        "('fix-x-{0:03}', 'fix-{0:03}-0', 'Bread', 1.5);\n",
        t);
  }
  // A catalogue of 1,000 products, so that its snapshot is an answer of about
  // half a megabyte.
  for (int p = 0; p < 1000; ++p) {
    sql += fmt::format(
        "INSERT INTO products (id, name, base_price, description, slug, sort_order) VALUES "
        "('prod-{0:04}', 'Product {0}', 4.5, '{1}', 'product-{0}', {0});\n",
        p, std::string(400, 'd'));
  }
  sql += "COMMIT;\n";
  return sql;
}

// A tab of 1,000 items, each with an extra: its view is an answer of about
// half a megabyte. Open only while the large answers are measured, so that
// the open-tabs list stays the fixture's.
std::string big_tab_sql(std::string_view status) {
  std::string sql = "BEGIN;\n";
  sql += fmt::format(
      "INSERT OR REPLACE INTO tabs (id, staff_name, status, created_at, updated_at) VALUES "
      "('big-tab', 'Ana', '{}', '2026-01-01T11:00:00+00:00', '2026-01-01T11:00:00+00:00');\n",
      status);
  for (int i = 0; i < 1000; ++i) {
    sql += fmt::format(
        "INSERT OR IGNORE INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at) "
        "VALUES ('big-{0}', 'big-tab', 'Item {0}', 1, 2.5, 2.5, '2026-01-01T11:{1:02}:{2:02}+00:00');\n"
        "INSERT OR IGNORE INTO tab_item_extras (id, tab_item_id, name, price) VALUES "
        "('big-x-{0}', 'big-{0}', 'Bread', 1.5);\n",
        i, i / 60 % 60, i % 60);
  }
  sql += "COMMIT;\n";
  return sql;
}

// 100 kitchen tickets of 12 lines, each with an extra: their list is an
// answer of about half a megabyte. Bumped after the large answers are
// measured, so that the kitchen lists nothing in the other groups.
std::string kds_tickets_sql() {
  std::string sql = "BEGIN;\n";
  for (int t = 0; t < 100; ++t) {
    sql += fmt::format(
        "INSERT OR REPLACE INTO kds_tickets (id, tab_id, order_number, table_name, staff_name, status, "
        "created_at, updated_at) VALUES ('kds-{0:03}', 'fix-{0:03}', '{0}', 'Table {0}', 'Ana', 'New', "
        "'2026-01-01T12:{1:02}:{2:02}+00:00', '2026-01-01T12:00:00+00:00');\n",
        t, t / 60, t % 60);
    for (int i = 0; i < 12; ++i) {
      sql += fmt::format(
          "INSERT OR IGNORE INTO kds_ticket_items (id, kds_ticket_id, tab_item_id, product_name, quantity, "
          "notes, course_group_name, fired_at) VALUES ('kds-{0:03}-{1}', 'kds-{0:03}', 'fix-{0:03}-{2}', "
          "'Product {1}', 1, 'No onions, extra sauce on the side', 'Mains', '2026-01-01T12:00:00+00:00');\n"
          "INSERT OR IGNORE INTO kds_ticket_item_extras (id, kds_ticket_item_id, name, category_name) VALUES "
          "('kds-x-{0:03}-{1}', 'kds-{0:03}-{1}', 'Bread', 'Sides');\n",
          t, i, i % 10);
    }
  }
  sql += "COMMIT;\n";
  return sql;
}

struct Venue {
  std::unique_ptr<TillProcess> till;
  std::uint16_t port = 0;
  std::string token;
  std::vector<std::string> tokens;  // of the first 100 paired devices
  // Of every paired device: enough that each keeps no more event sessions
  // than the till lets one device keep.
  std::vector<std::string> session_tokens;
  std::filesystem::path data_dir;
};

// One POST request for each of `connections`, each from a device of its own:
// a device keeps only a few kept connections.
std::vector<std::string> post_tab_requests(const Venue& venue, std::size_t connections) {
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < connections; ++i)
    requests.push_back(
        post_tab_request(venue.tokens.empty() ? venue.token : venue.tokens[i % venue.tokens.size()]));
  return requests;
}

std::string pair_device(TillProcess& till, std::uint16_t port, const std::string& name,
                        const std::string& source) {
  auto code = till.call("get_pairing_code");
  if (!code) return {};
  const Json body = {{"code", std::get<Json>(*code)}, {"device_name", name}};
  auto connection = HttpConnection::open(port, source);
  if (!connection) return {};
  auto reply = connection->request("POST", "/api/pair", {{"Content-Type", "application/json"}}, body.dump());
  if (!reply || reply->status != 200) return {};
  return Json::parse(reply->body).value("token", "");
}

// A device keeps at most four event sessions; 2,000 sessions take 500.
constexpr int kSessionsPerDevice = 4;
constexpr int kSessionDevices = 2000 / kSessionsPerDevice;

std::optional<Venue> start_venue(const std::filesystem::path& root) {
  {
    SqliteFile db(till_database_path(root));
    db.exec(read_source_file("ui/schema.sql"));
    db.exec(fixture_sql());
  }
  TillOptions options;
  options.reuse_root = root;
  options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}, {"TAVOLIN_LOG", "error"}};
  auto till = TillProcess::start(options);
  if (!till) {
    std::fprintf(stderr, "till did not start: %s\n", till.error().c_str());
    return std::nullopt;
  }
  Venue venue;
  venue.till = std::move(*till);
  venue.port = lan_port(*venue.till);
  venue.data_dir = venue.till->data_dir();
  for (int i = 0; i < kSessionDevices; ++i) {
    auto token = pair_device(*venue.till, venue.port, fmt::format("Tablet {}", i + 1),
                             fmt::format("127.0.{}.{}", i / 250, i % 250 + 2));
    if (token.empty()) {
      std::fprintf(stderr, "pairing failed for device %d\n", i + 1);
      return std::nullopt;
    }
    if (venue.token.empty()) venue.token = token;
    if (venue.tokens.size() < 100) venue.tokens.push_back(token);
    venue.session_tokens.push_back(token);
  }
  return venue;
}

// ---- Anchors through the SQLite C API ----------------------------------------------

void apply_pragmas(sqlite3* db) {
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
               "PRAGMA busy_timeout=15000",
               nullptr, nullptr, nullptr);
}

// One-row commits of a new tab in a database of its own in the till's folder.
double raw_commit_rate(const std::filesystem::path& folder) {
  const auto path = folder / "raw-anchor.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  apply_pragmas(db);
  const std::string schema = read_source_file("ui/schema.sql");
  sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO tabs (id, table_id, staff_name, pos_staff_member_id, status, "
                     "discount_type, discount_value, discount_amount, booking_id, use_event_pricing, "
                     "guest_count, created_at, updated_at, notes) VALUES (?, NULL, 'Load', NULL, "
                     "'Open', 'None', 0, 0, NULL, 0, NULL, 't', 't', NULL)",
                     -1, &insert, nullptr);
  static std::atomic<long> serial{0};
  long done = 0;
  const auto end = Clock::now() + std::chrono::seconds(g_seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    const std::string id = fmt::format("raw-{}", serial++);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    ++done;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return done / elapsed;
}

// ---- The file that grows: the till's and the raw commits' alike ------------------

// The length of each run, and how many runs one till takes in a row.
constexpr int kGrowthSeconds = 3;
constexpr int kGrowthRuns = 6;

long count_tabs(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  long count = 0;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tabs", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// A random id shaped as the till's (a version 4 UUID), so that new rows land
// all over the index as the till's do.
std::string random_tab_id(std::mt19937_64& random) {
  const std::uint64_t high = random(), low = random();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xfff,
                     (low >> 48) | 0x8000, low & 0xffffffffffffULL);
}

// One-row commits of new tabs on a file of its own, with the pragmas of the
// till, grown to the till's number of tabs before each run: the slowest
// commits of plain SQLite on a file that grows alike.
class GrowingRawFile {
 public:
  explicit GrowingRawFile(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db_);
    apply_pragmas(db_);
    const std::string schema = read_source_file("ui/schema.sql");
    sqlite3_exec(db_, schema.c_str(), nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO tabs (id, table_id, staff_name, pos_staff_member_id, status, "
                       "discount_type, discount_value, discount_amount, booking_id, use_event_pricing, "
                       "guest_count, created_at, updated_at, notes) VALUES (?, NULL, 'Load', NULL, "
                       "'Open', 'None', 0, 0, NULL, 0, NULL, 't', 't', NULL)",
                       -1, &insert_, nullptr);
  }
  ~GrowingRawFile() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  GrowingRawFile(const GrowingRawFile&) = delete;
  GrowingRawFile& operator=(const GrowingRawFile&) = delete;

  // Adds rows in one transaction until the file holds `tabs`.
  void grow_to(long tabs) {
    if (rows_ >= tabs) return;
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (; rows_ < tabs; ++rows_) insert_one();
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

  // The 99th percentile of one-row commits for `seconds`, in ms.
  double commit_p99_ms(int seconds) {
    std::vector<double> times;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const auto start = Clock::now();
      sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      insert_one();
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++rows_;
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() * 99 / 100];
  }

 private:
  void insert_one() {
    const std::string id = random_tab_id(random_);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  long rows_ = 0;
  std::mt19937_64 random_{20260101};
};

void step_all(sqlite3* db, const char* sql, const std::string& param) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (!param.empty()) sqlite3_bind_text(statement, 1, param.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(statement, c) == SQLITE_TEXT)
        (void)sqlite3_column_text(statement, c);
      else
        (void)sqlite3_column_double(statement, c);
    }
  }
  sqlite3_finalize(statement);
}

// The open tabs' ids and their items' ids, each as one JSON array.
struct OpenTabIds {
  std::string tabs, items;
};

OpenTabIds open_tab_ids(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto ids = [db](const char* sql) {
    Json list = Json::array();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      list.push_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    return list.dump();
  };
  OpenTabIds open{ids("SELECT id FROM tabs WHERE status = 'Open'"),
                  ids("SELECT i.id FROM tab_items i JOIN tabs t ON t.id = i.tab_id WHERE t.status = 'Open' "
                      "AND i.is_deleted = 0")};
  sqlite3_close(db);
  return open;
}

// The eleven statements of the open-tabs list, with their id lists, as the
// route runs them (prepared each time, every column read), on `threads`
// connections of their own at once: lists a second, all threads together.
double open_tabs_statement_rate(const std::filesystem::path& database, const OpenTabIds& ids,
                                int threads = 1) {
  std::atomic<long> done{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(g_seconds);
  const auto run = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string& tabs = ids.tabs;
    const std::string& items = ids.items;
    while (Clock::now() < end) {
      step_all(db, "SELECT * FROM tabs WHERE status = 'Open'", {});
      step_all(db,
               "SELECT * FROM tab_items WHERE tab_id IN (SELECT value FROM json_each(?)) AND "
               "is_deleted = 0 ORDER BY created_at ASC",
               tabs);
      step_all(db, "SELECT * FROM tab_item_extras WHERE tab_item_id IN (SELECT value FROM json_each(?))",
               items);
      step_all(db,
               "SELECT * FROM tab_meal_deal_selections WHERE tab_item_id IN (SELECT value FROM json_each(?))",
               items);
      step_all(
          db,
          "SELECT * FROM tab_item_allergen_overrides WHERE tab_item_id IN (SELECT value FROM json_each(?))",
          items);
      step_all(db, "SELECT * FROM tab_combo_upsells WHERE tab_item_id IN (SELECT value FROM json_each(?))",
               items);
      step_all(db,
               "SELECT * FROM bills WHERE tab_id IN (SELECT value FROM json_each(?)) ORDER BY created_at ASC",
               tabs);
      step_all(db, "SELECT * FROM tab_allergen_notices WHERE tab_id IN (SELECT value FROM json_each(?))",
               tabs);
      ++done;
    }
    sqlite3_close(db);
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(run);
  run();
  for (auto& t : others) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done) / elapsed;
}

// ---- The epoll WebSocket client ------------------------------------------------------

double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct EventRound {
  double cpu_seconds = 0;  // till CPU over the round
  double frames = 0;       // frames delivered
  double p50_ms = 0;       // publish to receipt
  double p99_ms = 0;
  double delivered_share = 0;  // frames received / frames sent
};

// Publishes `count` events at `rate` a second through the bridge; returns the
// send time of each, by sequence number.
std::vector<Clock::time_point> publish_events(const std::filesystem::path& socket, int count, int rate,
                                              int first_serial) {
  std::vector<Clock::time_point> sent(count);
  auto client = platform::BridgeClient::connect(socket);
  if (!client) return sent;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto line = client->read_line(50ms);
      if (!line) break;
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / rate));
    const Json args = {
        {"event", {{"type", "TabUpdated"}, {"data", {{"tab_id", fmt::format("L{}", first_serial + i)}}}}}};
    sent[i] = Clock::now();
    (void)client->send_line(platform::command_line(Json(i), "broadcast_pos_event", args));
  }
  std::this_thread::sleep_for(300ms);
  done = true;
  client->shutdown_write();
  reader.join();
  return sent;
}

// How a reader waits for frames. A reader asleep in epoll_wait is woken from
// inside the till's send call for the first frame of every burst, on
// loopback, a cost that a device across the network never puts on the till.
// Polling between naps of 0.1 ms leaves the reader asleep outside epoll, so
// the till's send only queues the data; the nap is counted in the latency.
enum class ReaderWait { in_epoll, polling };

// Reads the frames of its share of the sessions on a thread of its own and
// notes when each event arrived. Sessions are split over several readers so
// that, with thousands of sessions, the client is not what falls behind.
class FrameReader {
 public:
  FrameReader(std::size_t expected, ReaderWait wait) : wait_(wait) { received_.reserve(expected); }

  void add(int fd) {
    if (epoll_ < 0) epoll_ = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    if (static_cast<std::size_t>(fd) >= pending_.size()) pending_.resize(fd + 1);
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  const std::vector<std::pair<int, Clock::time_point>>& stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (epoll_ >= 0) ::close(epoll_);
    epoll_ = -1;
    return received_;
  }

 private:
  void run() {
    std::vector<char> buffer(1 << 16);
    epoll_event events[64];
    while (!stop_) {
      const int ready = ::epoll_wait(epoll_, events, 64, wait_ == ReaderWait::polling ? 0 : 50);
      if (ready == 0 && wait_ == ReaderWait::polling) std::this_thread::sleep_for(100us);
      const auto now = Clock::now();
      for (int e = 0; e < ready; ++e) {
        const int fd = events[e].data.fd;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
        std::string& data = pending_[fd];
        data.append(buffer.data(), static_cast<std::size_t>(n));
        take_frames(data, [&](unsigned char, std::string_view payload) {
          const auto mark = payload.find("\"L");
          if (mark != std::string_view::npos)
            received_.emplace_back(std::atoi(payload.data() + mark + 2), now);
        });
      }
    }
  }

  const ReaderWait wait_;
  int epoll_ = -1;
  std::vector<std::string> pending_;                         // by descriptor
  std::vector<std::pair<int, Clock::time_point>> received_;  // serial, arrival
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EventRound event_round(const Venue& venue, int sessions, int rate, ReaderWait wait = ReaderWait::in_epoll) {
  static int serial = 0;
  const int count = rate * g_seconds;
  const int first = serial;
  serial += count;
  std::vector<int> sockets;
  for (int i = 0; i < sessions; ++i) {
    const auto& token =
        venue.session_tokens[static_cast<std::size_t>(i / kSessionsPerDevice) % venue.session_tokens.size()];
    const int fd = open_websocket(venue.port, token);
    if (fd >= 0) sockets.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  // One reader for every 500 sessions, at most four.
  const std::size_t reader_count = std::clamp<std::size_t>((sockets.size() + 499) / 500, 1, 4);
  std::vector<std::unique_ptr<FrameReader>> readers;
  for (std::size_t r = 0; r < reader_count; ++r)
    readers.push_back(std::make_unique<FrameReader>(
        static_cast<std::size_t>(count) * (sockets.size() / reader_count + 1), wait));
  for (std::size_t i = 0; i < sockets.size(); ++i) readers[i % reader_count]->add(sockets[i]);
  for (auto& reader : readers) reader->start();
  const double cpu_before = process_cpu_seconds(venue.till->pid());
  auto sent = publish_events(venue.data_dir / "shell.sock", count, rate, first);
  std::this_thread::sleep_for(500ms);
  const double cpu = process_cpu_seconds(venue.till->pid()) - cpu_before;
  std::vector<double> latencies;
  for (auto& reader : readers) {
    for (const auto& [number, at] : reader->stop()) {
      const int index = number - first;
      if (index < 0 || index >= count) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(at - sent[index]).count());
    }
  }
  for (int fd : sockets) ::close(fd);

  EventRound round;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    round.p50_ms = latencies[latencies.size() / 2];
    round.p99_ms = latencies[latencies.size() * 99 / 100];
  }
  const double expected = static_cast<double>(count) * static_cast<double>(sockets.size());
  round.delivered_share = expected > 0 ? latencies.size() / expected : 0;
  round.cpu_seconds = cpu;
  round.frames = static_cast<double>(latencies.size());
  return round;
}

// ---- Large answers, memory ---------------------------------------------------------

struct LargeRound {
  double max_ms = 0;
  double p50_ms = 0;
  std::size_t bytes = 0;
};

// 30 requests in a row on one kept connection; the slowest and the median.
// `body`, when given, makes the body of request i.
LargeRound large_round(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::function<std::string(int)>& body = {}) {
  LargeRound round;
  auto connection = HttpConnection::open(port);
  if (!connection) return round;
  std::vector<double> times;
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    auto reply = connection->request(method, target, headers, body ? body(i) : std::string());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s %s failed\n", method.c_str(), target.c_str());
      return round;
    }
    round.bytes = reply->body.size();
    times.push_back(ms);
  }
  round.max_ms = *std::max_element(times.begin(), times.end());
  round.p50_ms = median(times);
  return round;
}

// ---- The table -------------------------------------------------------------------------

struct Row {
  std::string name;
  std::vector<double> value, anchor, extra;
};

void print_row(const Row& row, const char* value_unit, const char* anchor_unit, const char* ratio_label,
               double ratio, const std::string& goal, const std::string& more = {}) {
  std::printf("%-44s %10.1f %-6s %10.1f %-6s %s %6.2f  %s %s\n", row.name.c_str(), median(row.value),
              value_unit, median(row.anchor), anchor_unit, ratio_label, ratio, goal.c_str(), more.c_str());
  // The spread over the rounds, for the reader to judge the noise by.
  const auto spread = [](const std::vector<double>& v) {
    if (v.empty()) return std::string("-");
    return fmt::format("{:.1f}/{:.1f}/{:.1f}", *std::min_element(v.begin(), v.end()), median(v),
                       *std::max_element(v.begin(), v.end()));
  };
  std::printf("%-44s rounds min/median/max: figure %s, anchor %s\n", "", spread(row.value).c_str(),
              spread(row.anchor).c_str());
}

// The evening's memory beside the till's idle memory, and its course.
void print_evening(const EveningResult& evening) {
  const auto& samples = evening.samples;
  if (samples.empty()) {
    std::printf("%-44s did not run\n", "RSS over a service evening");
    return;
  }
  const EveningSample& last = samples.back();
  const EveningSample& half = samples[samples.size() / 2];
  std::printf(
      "%-44s %10.1f %-6s %10.1f %-6s %s %6.2f  %s (at %.1f min %.1f MiB; peak %.1f; 30 s after %.1f)\n",
      "RSS over a service evening, at its end", last.rss_mib, "MiB", evening.idle_rss_mib, "idle", "MiB/min",
      evening.late_slope_mib_per_minute, "goal level over the second half", half.minutes, half.rss_mib,
      evening.peak_rss_mib, evening.after_rss_mib);
  std::printf("%-44s %lld requests, %lld not as expected, %lld event frames\n", "",
              static_cast<long long>(last.requests), static_cast<long long>(last.errors),
              static_cast<long long>(evening.events_received));
  if (!evening.first_unexpected.empty())
    std::printf("%-44s the first not as expected: %s\n", "", evening.first_unexpected.c_str());
  std::string course;
  for (const auto& sample : samples) course += fmt::format(" {:.0f}", sample.rss_mib);
  std::printf("%-44s MiB every sample:%s\n", "", course.c_str());
}

// Reads and drops the lines the till sends the bench's bridge client, as
// the interface reads its events. Nothing else reads that client while wrk
// runs, so the till would hold every event of the loads for it, up to the
// bridge's limit for a client that stopped reading, and the memory rows
// would count that as the till's own.
class BridgeLineReader {
 public:
  explicit BridgeLineReader(TillProcess& till)
      : thread_([this, &till] {
          while (!stop_.load()) (void)till.read_raw_line(50ms);
        }) {}
  ~BridgeLineReader() {
    stop_ = true;
    thread_.join();
  }
  BridgeLineReader(const BridgeLineReader&) = delete;
  BridgeLineReader& operator=(const BridgeLineReader&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Six runs of POST /api/tabs at 32 connections in a row on a new till of
// its own, whose file grows with every run; before each, raw one-row commits
// on a file grown to the till's number of tabs. Each run's p99 (taken by the
// closed-loop client: see run_closed_loop) and its anchor's go into `runs`,
// one row a run.
void growth_round(std::vector<Row>& runs) {
  char pattern[] = "/tmp/tavolin-lan-growth-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  const std::filesystem::path root = pattern;
  {
    auto venue = start_venue(root);
    if (!venue) return;
    const std::vector<std::string> requests = post_tab_requests(*venue, 32);
    GrowingRawFile raw(root / "raw-growth.db");
    for (int run = 0; run < kGrowthRuns; ++run) {
      raw.grow_to(count_tabs(till_database_path(root)));
      runs[run].anchor.push_back(raw.commit_p99_ms(kGrowthSeconds));
      const LatencyRun posts = run_closed_loop(venue->port, requests, kGrowthSeconds);
      runs[run].value.push_back(posts.p99_ms);
      runs[run].extra.push_back(posts.in_flight);
    }
    venue->till.reset();
  }
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool hold = false;
  std::string only;
  int evening_minutes = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") hold = true;
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (arg == "--seconds" && i + 1 < argc) g_seconds = std::atoi(argv[++i]);
    if (arg == "--only" && i + 1 < argc) only = argv[++i];
    if (arg == "--evening-minutes" && i + 1 < argc) evening_minutes = std::atoi(argv[++i]);
  }
  // A group runs when no --only is given or its name is in the list; the
  // evening, which takes minutes, only when named.
  const auto wanted = [&only](std::string_view group) {
    if (only.empty()) return group != "evening";
    for (std::size_t start = 0; start <= only.size();) {
      const std::size_t comma = std::min(only.find(',', start), only.size());
      if (std::string_view(only).substr(start, comma - start) == group) return true;
      start = comma + 1;
    }
    return false;
  };
  // The anchor server, a process of its own like the till, forked before
  // this process starts any thread.
  int port_pipe[2];
  if (::pipe(port_pipe) != 0) return 1;
  const pid_t anchor = ::fork();
  if (anchor == 0) {
    ::close(port_pipe[0]);
    return run_anchor_server(port_pipe[1]);
  }
  ::close(port_pipe[1]);
  unsigned anchor_port = 0;
  if (::read(port_pipe[0], &anchor_port, sizeof anchor_port) != sizeof anchor_port) return 1;
  ::close(port_pipe[0]);

  char pattern[] = "/tmp/tavolin-lan-load-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  auto venue = start_venue(root);
  if (!venue) return 1;

  if (hold) {
    // For profiling: the venue stays up until standard input ends.
    std::printf("port %u pid %d token %s\n", venue->port, static_cast<int>(venue->till->pid()),
                venue->token.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {}
    ::kill(anchor, SIGTERM);
    ::waitpid(anchor, nullptr, 0);
    venue->till.reset();
    std::filesystem::remove_all(root);
    return 0;
  }

  const std::string base = fmt::format("http://127.0.0.1:{}", venue->port);
  const std::vector<std::string> auth = {"Authorization: Bearer " + venue->token};
  const auto post_script = root / "post_tab.lua";
  std::ofstream(post_script) << "wrk.method = \"POST\"\n"
                                "wrk.body = '{\"staffName\":\"Load\"}'\n"
                                "wrk.headers[\"Content-Type\"] = \"application/json\"\n";

  Row events{"One event to 200 WebSocket sessions", {}, {}, {}};
  Row events_p99{"", {}, {}, {}};
  Row post1{"POST /api/tabs, 1 connection", {}, {}, {}};
  Row post32{"POST /api/tabs, 32 connections", {}, {}, {}};
  Row post_p99{"", {}, {}, {}};
  std::vector<double> wrk_in_flight;
  std::vector<Row> growth;
  for (int run = 0; run < kGrowthRuns; ++run)
    growth.push_back(
        Row{fmt::format("POST /api/tabs, 32 conns, run {} of {}, p99", run + 1, kGrowthRuns), {}, {}, {}});
  Row list{"GET /api/tabs, 200 tabs of 10 items", {}, {}, {}};
  Row many_list{"GET /api/tabs, 10,000 tabs, 4 at once", {}, {}, {}};
  Row devices{"Token-gated GET /api/devices, 100 devices", {}, {}, {}};
  Row discovery{"GET /discovery/info", {}, {}, {}};
  Row not_found{"The 404 route itself", {}, {}, {}};
  Row token_turns{"Token-gated GET /api/devices, 100 tokens in turn", {}, {}, {}};
  Row large_tab{"Slowest of 30: tab of 1,000 items", {}, {}, {}};
  Row large_snapshot{"Slowest of 30: snapshot of 1,000 products", {}, {}, {}};
  Row large_p50{"", {}, {}, {}};
  Row large_kds{"Slowest of 30: KDS list of 100 tickets", {}, {}, {}};
  Row large_add{"Slowest of 30: add to a tab of 1,000 items", {}, {}, {}};
  Row large_p50_more{"", {}, {}, {}};
  std::size_t tab_bytes = 0, snapshot_bytes = 0, kds_bytes = 0, add_bytes = 0;
  Row fanout100{"One event to 2,000 sessions at 100/s, p99", {}, {}, {}};
  Row fanout500{"One event to 2,000 sessions at 500/s, p99", {}, {}, {}};
  Row fanout_p50_100{"", {}, {}, {}}, fanout_p50_500{"", {}, {}, {}};
  Row fanout_share100{"", {}, {}, {}}, fanout_share500{"", {}, {}, {}};

  // With the 100 devices' tokens in turn; the anchor runs the same script
  // against the 404 route, so that wrk's own work per request is alike.
  const auto tokens_script = root / "tokens.lua";
  {
    std::ofstream out(tokens_script);
    out << "local tokens = {\n";
    for (const auto& token : venue->tokens) out << "  \"" << token << "\",\n";
    out << "}\nlocal next_token = 0\n"
           "request = function()\n"
           "  next_token = next_token % #tokens + 1\n"
           "  return wrk.format(nil, nil, {[\"Authorization\"] = \"Bearer \" .. tokens[next_token]})\n"
           "end\n";
  }
  // POST /api/tabs likewise: many connections stand for many devices, each
  // keeping only a few kept connections.
  const auto post_devices_script = root / "post_tab_devices.lua";
  {
    std::ofstream out(post_devices_script);
    out << "local tokens = {\n";
    for (const auto& token : venue->tokens) out << "  \"" << token << "\",\n";
    out << "}\nlocal next_token = 0\n"
           "request = function()\n"
           "  next_token = next_token % #tokens + 1\n"
           "  return wrk.format(\"POST\", nil, {[\"Authorization\"] = \"Bearer \" .. tokens[next_token],\n"
           "                    [\"Content-Type\"] = \"application/json\"}, '{\"staffName\":\"Load\"}')\n"
           "end\n";
  }
  const double idle_mib = resident_mib(venue->till->pid());
  // Until the evening, whose interface calls read the bridge themselves.
  std::optional<BridgeLineReader> bridge_reader;
  bridge_reader.emplace(*venue->till);

  SqliteFile outside(till_database_path(root));
  const OpenTabIds fixture_ids = open_tab_ids(till_database_path(root));
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    if (wanted("events")) {
      auto under_load = event_round(*venue, 200, 500);
      auto idle = event_round(*venue, 0, 500);  // the publishing cost alone
      events.value.push_back(
          under_load.frames > 0 ? (under_load.cpu_seconds - idle.cpu_seconds) * 1e6 / under_load.frames : 0);
      events.extra.push_back(under_load.delivered_share);
      events_p99.value.push_back(under_load.p99_ms);
      auto single = event_round(*venue, 1, 2000);
      events.anchor.push_back(single.delivered_share);
      events_p99.anchor.push_back(single.p99_ms);
    }
    if (wanted("post")) {
      const double raw = raw_commit_rate(venue->data_dir);
      auto one = run_wrk(1, 1, base + "/api/tabs", auth, post_script.string());
      const double raw2 = raw_commit_rate(venue->data_dir);
      auto many = run_wrk(2, 32, base + "/api/tabs", {}, post_devices_script.string());
      const LatencyRun timed = run_closed_loop(venue->port, post_tab_requests(*venue, 32), g_seconds);
      post1.value.push_back(one.rate);
      post1.anchor.push_back(raw);
      post32.value.push_back(many.rate);
      post32.anchor.push_back(raw2);
      post_p99.value.push_back(timed.p99_ms);
      post_p99.anchor.push_back(timed.in_flight);
      // wrk's own p99, and how many requests its latencies held in flight.
      post_p99.extra.push_back(many.p99_ms);
      wrk_in_flight.push_back(many.mean_ms / 1000 * many.rate);
      // The list must stay 200 tabs: the tabs the posts opened are closed.
      outside.exec("UPDATE tabs SET status = 'Closed' WHERE id NOT LIKE 'fix-%'");
      growth_round(growth);
    }
    if (wanted("list")) {
      auto tabs = run_wrk(2, 32, base + "/api/tabs", {}, tokens_script.string());
      list.value.push_back(tabs.rate);
      list.anchor.push_back(open_tabs_statement_rate(till_database_path(root), fixture_ids));
    }
    if (wanted("gated")) {
      auto gate404 = run_wrk(2, 32, base + "/nowhere", {});
      auto gated = run_wrk(2, 32, base + "/api/devices", {}, tokens_script.string());
      auto discover = run_wrk(2, 32, base + "/discovery/info", {});
      auto plain = run_wrk(2, 32, fmt::format("http://127.0.0.1:{}/nowhere", anchor_port), {});
      devices.value.push_back(gated.rate);
      devices.anchor.push_back(gate404.rate);
      discovery.value.push_back(discover.rate);
      discovery.anchor.push_back(gate404.rate);
      not_found.value.push_back(gate404.rate);
      not_found.anchor.push_back(plain.rate);
      // A second 404 after, so that the anchor is taken on both sides of its rows.
      auto gate404b = run_wrk(2, 32, base + "/nowhere", {});
      devices.anchor.back() = (gate404.rate + gate404b.rate) / 2;
      discovery.anchor.back() = devices.anchor.back();
    }
    if (wanted("tokens")) {
      auto before = run_wrk(2, 32, base + "/nowhere", {}, tokens_script.string());
      auto gated = run_wrk(2, 32, base + "/api/devices", {}, tokens_script.string());
      auto after = run_wrk(2, 32, base + "/nowhere", {}, tokens_script.string());
      if (gated.non_2xx > 0) std::fprintf(stderr, "gated GET: %ld refused\n", gated.non_2xx);
      token_turns.value.push_back(gated.rate);
      token_turns.anchor.push_back((before.rate + after.rate) / 2);
      token_turns.extra.push_back(gated.rate / token_turns.anchor.back());
    }
    if (wanted("large")) {
      outside.exec(big_tab_sql("Open"));
      const Headers bearer = {{"Authorization", "Bearer " + venue->token}};
      auto tab = large_round(venue->port, "GET", "/api/tabs/big-tab", bearer);
      auto tab_anchor = large_round(static_cast<std::uint16_t>(anchor_port), "GET",
                                    fmt::format("/large/{}", tab.bytes), {});
      auto snapshot = large_round(venue->port, "GET", "/api/sync/catalog", bearer);
      auto snapshot_anchor = large_round(static_cast<std::uint16_t>(anchor_port), "GET",
                                         fmt::format("/large/{}", snapshot.bytes), {});
      outside.exec(kds_tickets_sql());
      auto kds = large_round(venue->port, "GET", "/api/kds/tickets", bearer);
      auto kds_anchor = large_round(static_cast<std::uint16_t>(anchor_port), "GET",
                                    fmt::format("/large/{}", kds.bytes), {});
      outside.exec("UPDATE kds_tickets SET status = 'Bumped' WHERE id LIKE 'kds-%'");
      static int add_serial = 0;
      Headers post = bearer;
      post.emplace_back("Content-Type", "application/json");
      auto add = large_round(venue->port, "POST", "/api/tabs/big-tab/items", post, [](int) {
        return fmt::format(
            R"({{"clientOpId":"large-{}","productId":"prod-0001","quantity":1,"unitPrice":4.5,"extrasTotal":0,"lineTotal":4.5}})",
            add_serial++);
      });
      auto add_anchor = large_round(static_cast<std::uint16_t>(anchor_port), "GET",
                                    fmt::format("/large/{}", add.bytes), {});
      // The tab stays at its 1,000 items for the next round.
      outside.exec("DELETE FROM tab_items WHERE tab_id = 'big-tab' AND id NOT LIKE 'big-%'");
      outside.exec("UPDATE tabs SET status = 'Closed' WHERE id = 'big-tab'");
      kds_bytes = kds.bytes;
      add_bytes = add.bytes;
      large_kds.value.push_back(kds.max_ms);
      large_kds.anchor.push_back(kds_anchor.max_ms);
      large_add.value.push_back(add.max_ms);
      large_add.anchor.push_back(add_anchor.max_ms);
      large_p50_more.value.push_back(kds.p50_ms);
      large_p50_more.anchor.push_back(add.p50_ms);
      tab_bytes = tab.bytes;
      snapshot_bytes = snapshot.bytes;
      large_tab.value.push_back(tab.max_ms);
      large_tab.anchor.push_back(tab_anchor.max_ms);
      large_snapshot.value.push_back(snapshot.max_ms);
      large_snapshot.anchor.push_back(snapshot_anchor.max_ms);
      large_p50.value.push_back(tab.p50_ms);
      large_p50.anchor.push_back(snapshot.p50_ms);
    }
    if (wanted("fanout")) {
      auto slow = event_round(*venue, 2000, 100, ReaderWait::polling);
      auto fast = event_round(*venue, 2000, 500, ReaderWait::polling);
      auto single = event_round(*venue, 1, 2000, ReaderWait::polling);
      fanout100.value.push_back(slow.p99_ms);
      fanout500.value.push_back(fast.p99_ms);
      fanout100.anchor.push_back(single.p99_ms);
      fanout500.anchor.push_back(single.p99_ms);
      fanout_p50_100.value.push_back(slow.p50_ms);
      fanout_p50_500.value.push_back(fast.p50_ms);
      fanout_share100.value.push_back(slow.delivered_share);
      fanout_share500.value.push_back(fast.delivered_share);
      fanout100.extra.push_back(slow.frames > 0 ? slow.cpu_seconds * 1e6 / slow.frames : 0);
      fanout500.extra.push_back(fast.frames > 0 ? fast.cpu_seconds * 1e6 / fast.frames : 0);
    }
  }

  // Memory is read after every other group: what the loads left behind, at
  // once and after 30 s of quiet, then the same around lists of 10,000 tabs.
  struct MemoryReading {
    double after = 0, peak = 0, later = 0;
  };
  MemoryReading standard, lists;
  const auto read_memory = [&](MemoryReading& reading) {
    const pid_t pid = venue->till->pid();
    reading.after = resident_mib(pid);
    reading.peak = resident_mib(pid, "VmHWM");
    std::this_thread::sleep_for(30s);
    reading.later = resident_mib(pid);
  };
  if (wanted("memory")) {
    std::fprintf(stderr, "memory: 30 s of quiet after the loads\n");
    read_memory(standard);
    std::string sql = "BEGIN;\n";
    for (int t = 0; t < 9800; ++t) {
      sql += fmt::format(
          "INSERT INTO tabs (id, staff_name, status, created_at, updated_at) VALUES "
          "('many-{0:04}', 'Ana', 'Open', '2026-01-01T13:00:00+00:00', '2026-01-01T13:00:00+00:00');\n",
          t);
      for (int i = 0; i < 10; ++i)
        sql += fmt::format(
            "INSERT INTO tab_items (id, tab_id, name, quantity, unit_price, line_total, created_at) "
            "VALUES ('many-{0:04}-{1}', 'many-{0:04}', 'Item {1}', 1, 2.5, 2.5, "
            "'2026-01-01T13:00:{1:02}+00:00');\n",
            t, i);
    }
    sql += "COMMIT;\n";
    outside.exec(sql);
    // The list of 10,000 tabs against its statements, both 4 at once (within
    // the till's 5 pooled connections), in turns.
    const OpenTabIds many_ids = open_tab_ids(till_database_path(root));
    for (int r = 0; r < rounds; ++r) {
      std::fprintf(stderr, "memory: lists of 10,000 tabs against their statements, round %d of %d\n", r + 1,
                   rounds);
      // A list this long takes seconds on a loaded machine.
      auto tabs = run_wrk(2, 4, base + "/api/tabs", auth, {}, 0, 60);
      many_list.value.push_back(tabs.rate);
      many_list.anchor.push_back(open_tabs_statement_rate(till_database_path(root), many_ids, 4));
      many_list.extra.push_back(many_list.anchor.back() / tabs.rate);
    }
    std::fprintf(stderr, "memory: lists of 10,000 tabs, then 30 s of quiet\n");
    (void)run_wrk(2, 8, base + "/api/tabs", {}, tokens_script.string());
    read_memory(lists);
    outside.exec("UPDATE tabs SET status = 'Closed' WHERE id LIKE 'many-%'");
  }

  // The evening comes last: it leaves the venue changed.
  bridge_reader.reset();
  EveningResult evening;
  if (wanted("evening")) {
    std::fprintf(stderr, "evening: %d minutes of service, then 30 s of quiet\n", evening_minutes);
    EveningLoad load;
    load.length = std::chrono::minutes(evening_minutes);
    evening = run_service_evening(*venue->till, venue->port, venue->tokens, load);
  }

  std::printf("\nLAN load, %d rounds of %d s in turns, medians (noisy shared machine: read the ratios)\n\n",
              rounds, g_seconds);
  std::printf("%-44s %17s %17s %s\n", "Work", "Figure", "Anchor", "Ratio / goal");
  if (wanted("events"))
    print_row(
        events, "us/fr", "", "share", median(events.extra), "goal <= 10 us/frame, share 1.00",
        fmt::format("(p99 {:.1f} ms, goal <= 10 ms; one session at 2,000/s: share {:.2f}, p99 {:.1f} ms)",
                    median(events_p99.value), median(events.anchor), median(events_p99.anchor)));
  if (wanted("post")) {
    print_row(post1, "/s", "raw/s", "ratio", median(post1.value) / median(post1.anchor), "goal >= 0.25");
    print_row(post32, "/s", "raw/s", "ratio", median(post32.value) / median(post32.anchor), "goal >= 0.5",
              fmt::format("(p99 {:.2f} ms, goal <= 5 ms; closed-loop client, {:.1f} in flight of 32)",
                          median(post_p99.value), median(post_p99.anchor)));
    std::printf(
        "%49s wrk's own p99 %.2f ms, its latencies holding %.1f requests in flight of 32: not a tail figure\n",
        "", median(post_p99.extra), median(wrk_in_flight));
    // Every run of every round must meet it: the slowest round is the figure.
    for (const Row& run : growth) {
      const double slowest = run.value.empty() ? 0 : *std::max_element(run.value.begin(), run.value.end());
      print_row(run, "ms", "raw ms", "max", slowest, "goal max <= 5 ms (anchor: raw commits' p99)",
                fmt::format("({:.1f} in flight of 32)", median(run.extra)));
    }
  }
  if (wanted("list"))
    print_row(list, "/s", "sql/s", "ratio", median(list.anchor) / median(list.value),
              "goal <= 2 (times the statements)");
  if (wanted("gated")) {
    print_row(devices, "/s", "404/s", "ratio", median(devices.value) / median(devices.anchor), "goal >= 0.7");
    print_row(discovery, "/s", "404/s", "ratio", median(discovery.value) / median(discovery.anchor),
              "goal >= 0.8");
    print_row(not_found, "/s", "beast", "ratio", median(not_found.value) / median(not_found.anchor),
              "goal >= 0.9");
  }
  if (wanted("tokens")) {
    print_row(token_turns, "/s", "404/s", "ratio", median(token_turns.value) / median(token_turns.anchor),
              "goal >= 0.8");
    std::printf("%-44s ratio of each round: %s\n", "",
                fmt::format("{:.2f}", fmt::join(token_turns.extra, " ")).c_str());
  }
  if (wanted("large")) {
    const auto largest = [](const std::vector<double>& v) {
      return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    print_row(large_tab, "ms", "ms", "max", largest(large_tab.value), "goal max <= 15 ms",
              fmt::format("({} bytes; median {:.1f} ms; plain Beast, no Nagle delay, max {:.1f} ms)",
                          tab_bytes, median(large_p50.value), largest(large_tab.anchor)));
    print_row(large_snapshot, "ms", "ms", "max", largest(large_snapshot.value), "goal max <= 15 ms",
              fmt::format("({} bytes; median {:.1f} ms; plain Beast max {:.1f} ms)", snapshot_bytes,
                          median(large_p50.anchor), largest(large_snapshot.anchor)));
    print_row(large_kds, "ms", "ms", "max", largest(large_kds.value), "goal max <= 15 ms",
              fmt::format("({} bytes; median {:.1f} ms; plain Beast max {:.1f} ms)", kds_bytes,
                          median(large_p50_more.value), largest(large_kds.anchor)));
    print_row(large_add, "ms", "ms", "max", largest(large_add.value), "goal max <= 15 ms",
              fmt::format("({} bytes; median {:.1f} ms; plain Beast max {:.1f} ms)", add_bytes,
                          median(large_p50_more.anchor), largest(large_add.anchor)));
  }
  if (wanted("fanout")) {
    print_row(fanout100, "ms", "ms", "share", median(fanout_share100.value), "goal p99 <= 10 ms, share 1.00",
              fmt::format("(p50 {:.1f} ms, till CPU {:.1f} us/frame; anchor: one session at 2,000/s)",
                          median(fanout_p50_100.value), median(fanout100.extra)));
    print_row(fanout500, "ms", "ms", "share", median(fanout_share500.value), "goal p99 <= 10 ms, share 1.00",
              fmt::format("(p50 {:.1f} ms, till CPU {:.1f} us/frame)", median(fanout_p50_500.value),
                          median(fanout500.extra)));
  }
  if (wanted("memory")) {
    std::printf("%-44s %10.1f %-6s %10.1f %-6s %s %6.1f  %s (right after %.1f, peak %.1f MiB)\n",
                "RSS 30 s after the loads", standard.later, "MiB", idle_mib, "idle", "+MiB",
                standard.later - idle_mib, "goal <= +50", standard.after, standard.peak);
    std::printf("%-44s %10.1f %-6s %10.1f %-6s %s %6.1f  %s (right after %.1f, peak %.1f MiB)\n",
                "RSS 30 s after lists of 10,000 tabs", lists.later, "MiB", idle_mib, "idle", "+MiB",
                lists.later - idle_mib, "goal <= +50", lists.after, lists.peak);
    print_row(many_list, "/s", "sql/s", "ratio", median(many_list.anchor) / median(many_list.value),
              "goal <= 2 (times the statements, 4 at once)");
    std::printf("%-44s ratio of each round: %s\n", "",
                fmt::format("{:.2f}", fmt::join(many_list.extra, " ")).c_str());
  }

  if (wanted("evening")) print_evening(evening);

  venue->till.reset();
  ::kill(anchor, SIGTERM);
  ::waitpid(anchor, nullptr, 0);
  std::filesystem::remove_all(root);
  return 0;
}
