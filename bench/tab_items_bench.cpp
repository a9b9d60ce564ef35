// Adding one item to a tab, one transaction each: the till's whole path on a
// connection (operation look-up, pricing against the catalogue, the insert,
// the replay record, the tab's stamp) against the same two rows written
// straight through the SQLite C API with statements prepared once; the same
// for a batch of 200 items in one transaction; and the same item added over
// HTTP by 50 paired devices at once, each on its own keep-alive connection
// and its own tab (device gate, router, writer lock, pricing, commit, event,
// the tab's view read back and written), measured in turns with the raw
// inserts of as many items in the same folder: the counters give both rates,
// their ratio and the 99th percentile of an add. The raw rows carry the
// values the till stores (ids as long, the request's text as its record, the
// devices' tabs in turn); the till's own reads, checks and the tab's stamp
// are what the ratio measures.
#include "common/clock.h"
#include "common/db.h"
#include "common/local_time.h"
#include "common/runtime.h"
#include "platform/os/allocator.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "server/routes/build_router.h"
#include "server/routes/core/tab_views.h"
#include "server/routes/tab_items.h"
#include "server/schema.h"
#include "server/state.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    WITH RECURSIVE n(d) AS (SELECT 0 UNION ALL SELECT d + 1 FROM n WHERE d < 49)
    INSERT INTO tabs (id, staff_name, created_at, updated_at)
    SELECT 'tab-d' || d, 'Ana', 't', 't' FROM n;
    INSERT INTO products (id, name, base_price, vat_percentage) VALUES ('cola', 'Cola', 1.5, 20);
  )sql";
  if (auto done = conn->execute_batch(setup); !done) return std::unexpected(done.error());
  return conn;
}

constexpr int kDevices = 50;
constexpr int kItemsPerDevice = 20;

// The tab of device `d`, as `venue` opens it.
std::string device_tab(int d) { return fmt::format("tab-d{}", d); }

// The tab of each device, in device order.
std::vector<std::string> device_tabs() {
  std::vector<std::string> tabs;
  for (int d = 0; d < kDevices; ++d) tabs.push_back(device_tab(d));
  return tabs;
}

// Device `d`'s `n`th tab in the HTTP benchmark, from 0: the first is its
// own tab from `venue`, the later ones are opened by open_later_tabs.
std::string nth_tab(int n, int d) { return n == 0 ? device_tab(d) : fmt::format("tab-{}-d{}", n, d); }

// Opens every device's tabs 1 to `tabs - 1`.
std::expected<void, std::string> open_later_tabs(const std::filesystem::path& path, int tabs) {
  auto conn = Connection::open(path);
  if (!conn) return std::unexpected(conn.error());
  if (auto begun = conn->execute("BEGIN"); !begun) return begun;
  for (int n = 1; n < tabs; ++n) {
    for (int d = 0; d < kDevices; ++d) {
      auto done = conn->execute(
          "INSERT INTO tabs (id, staff_name, created_at, updated_at) VALUES (?, 'Ana', 't', 't')",
          {nth_tab(n, d)});
      if (!done) return done;
    }
  }
  return conn->execute("COMMIT");
}

void BM_AddItemOnConnection(benchmark::State& bench) {
  TempFile file("epos.db");
  auto conn = venue(file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  const TimeZone& zone = TimeZone::utc();
  std::int64_t n = 0;
  for (auto _ : bench) {
    const Json item = {{"clientOpId", fmt::format("op-{}", n++)},
                       {"productId", "cola"},
                       {"quantity", 1},
                       {"unitPrice", 1.5},
                       {"extrasTotal", 0},
                       {"lineTotal", 1.5}};
    if (!conn->execute("BEGIN IMMEDIATE")) return bench.SkipWithError("begin");
    auto done = add_items_in_transaction(*conn, "tab-1", {item}, system_clock(), zone);
    if (!done) return bench.SkipWithError(done.error().text().c_str());
    if (!conn->execute("COMMIT")) return bench.SkipWithError("commit");
  }
  bench.SetItemsProcessed(bench.iterations());
}

// A batch of 200 lines of one product in one request: the catalogue is read
// once for the batch, each line pays its replay look-up, insert and record.
void BM_AddBatchOnConnection(benchmark::State& bench) {
  TempFile file("epos.db");
  auto conn = venue(file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  const TimeZone& zone = TimeZone::utc();
  std::int64_t n = 0;
  for (auto _ : bench) {
    std::vector<Json> items;
    for (std::size_t i = 0; i < kMaxBatchItems; ++i) {
      items.push_back({{"clientOpId", fmt::format("op-{}", n++)},
                       {"productId", "cola"},
                       {"quantity", 1},
                       {"unitPrice", 1.5},
                       {"extrasTotal", 0},
                       {"lineTotal", 1.5}});
    }
    if (!conn->execute("BEGIN IMMEDIATE")) return bench.SkipWithError("begin");
    auto done = add_items_in_transaction(*conn, "tab-1", items, system_clock(), zone);
    if (!done) return bench.SkipWithError(done.error().text().c_str());
    if (!conn->execute("COMMIT")) return bench.SkipWithError("commit");
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kMaxBatchItems));
}

// Single-item requests on 16 tabs written together in one transaction, each
// in a savepoint of its own, as the writer does when requests wait for it:
// the requests of one commit share what they read of the catalogue.
void BM_AddItemsInOneCommit(benchmark::State& bench) {
  constexpr int kRequests = 16;
  TempFile file("epos.db");
  auto conn = venue(file.path());
  if (!conn) return bench.SkipWithError(conn.error().c_str());
  const TimeZone& zone = TimeZone::utc();
  std::int64_t n = 0;
  for (auto _ : bench) {
    if (!conn->execute("BEGIN IMMEDIATE")) return bench.SkipWithError("begin");
    for (int r = 0; r < kRequests; ++r) {
      const Json item = {{"clientOpId", fmt::format("op-{}", n++)},
                         {"productId", "cola"},
                         {"quantity", 1},
                         {"unitPrice", 1.5},
                         {"extrasTotal", 0},
                         {"lineTotal", 1.5}};
      if (!conn->execute("SAVEPOINT mutation")) return bench.SkipWithError("savepoint");
      auto done = add_items_in_transaction(*conn, device_tab(r), {item}, system_clock(), zone);
      if (!done) return bench.SkipWithError(done.error().text().c_str());
      if (!conn->execute("RELEASE mutation")) return bench.SkipWithError("release");
    }
    if (!conn->execute("COMMIT")) return bench.SkipWithError("commit");
  }
  bench.SetItemsProcessed(bench.iterations() * kRequests);
}

// The item's row and its replay record through the C API, statements
// prepared once, one transaction for each item: the same values the till
// stores for the cola of the requests below (an id as long as a UUID, the
// request's own text as `request_json`), on the tabs given in turn.
class RawInserter {
 public:
  RawInserter(const std::filesystem::path& path, std::vector<std::string> tabs) : tabs_(std::move(tabs)) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO tab_items (id, tab_id, product_id, quantity, unit_price, "
                       "extras_total, line_total, product_name, discount_type, discount_value, "
                       "discount_amount, created_at, price_tier, vat_percentage) VALUES "
                       "(?, ?, 'cola', 1, 1.5, 0.0, 1.5, 'Cola', 'None', 0.0, 0.0, ?, 'Standard', 20.0)",
                       -1, &item_, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO lan_operations VALUES (?, ?, ?, 'null')", -1, &record_, nullptr);
  }
  explicit RawInserter(const std::filesystem::path& path) : RawInserter(path, {"tab-1"}) {}
  ~RawInserter() {
    sqlite3_finalize(item_);
    sqlite3_finalize(record_);
    sqlite3_close(db_);
  }
  RawInserter(const RawInserter&) = delete;
  RawInserter& operator=(const RawInserter&) = delete;

  // False, with the database's text in `error`, when a commit failed.
  bool insert(std::string& error) { return insert_batch(1, error); }

  // `count` items in one transaction.
  bool insert_batch(int count, std::string& error) {
    const std::string& tab = tabs_[static_cast<std::size_t>(n_) % tabs_.size()];
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) {
      const std::string id = fmt::format("{:036}", n_);
      const std::string op = fmt::format("op-{}", n_++);
      const std::string request = fmt::format(
          R"({{"clientOpId":"{}","extrasTotal":0,"lineTotal":1.5,"productId":"cola","quantity":1,"unitPrice":1.5}})",
          op);
      sqlite3_bind_text(item_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(item_, 2, tab.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(item_, 3, "2026-12-15T12:00:00.123456789+00:00", -1, SQLITE_STATIC);
      sqlite3_step(item_);
      sqlite3_reset(item_);
      sqlite3_bind_text(record_, 1, op.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(record_, 2, tab.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(record_, 3, request.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(record_);
      sqlite3_reset(record_);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db_);
    return false;
  }

 private:
  std::vector<std::string> tabs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* item_ = nullptr;
  sqlite3_stmt* record_ = nullptr;
  std::int64_t n_ = 0;
};

void BM_InsertItemSqliteDirect(benchmark::State& bench) {
  TempFile file("epos.db");
  {
    auto conn = venue(file.path());
    if (!conn) return bench.SkipWithError(conn.error().c_str());
  }
  RawInserter raw(file.path());
  std::string error;
  for (auto _ : bench) {
    if (!raw.insert(error)) return bench.SkipWithError(error.c_str());
  }
  bench.SetItemsProcessed(bench.iterations());
}

void BM_InsertBatchSqliteDirect(benchmark::State& bench) {
  TempFile file("epos.db");
  {
    auto conn = venue(file.path());
    if (!conn) return bench.SkipWithError(conn.error().c_str());
  }
  RawInserter raw(file.path());
  std::string error;
  for (auto _ : bench) {
    if (!raw.insert_batch(static_cast<int>(kMaxBatchItems), error)) return bench.SkipWithError(error.c_str());
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kMaxBatchItems));
}

constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// One tab's view as each add of the devices below answers it once the tabs
// have grown: 100 items on each of the 50 tabs, inserted in turn so that a
// tab's rows sit on many pages. Arg 0 reads on warm pages; arg 1 after
// another connection's commit, so that each view starts on a cold page
// cache as views between writes do (the commit itself is not timed).
void BM_TabViewOfHundredItems(benchmark::State& bench) {
  TempFile file("epos.db");
  {
    auto conn = venue(file.path());
    if (!conn) return bench.SkipWithError(conn.error().c_str());
  }
  {
    RawInserter raw(file.path(), device_tabs());
    std::string error;
    for (int i = 0; i < kDevices * 100; ++i) {
      if (!raw.insert(error)) return bench.SkipWithError(error.c_str());
    }
  }
  auto conn = Connection::open(file.path());
  auto writer = Connection::open(file.path());
  if (!conn || !writer) return bench.SkipWithError("open");
  const bool cold = bench.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    if (cold) {
      bench.PauseTiming();
      if (!writer->execute("UPDATE tabs SET updated_at = 'u' WHERE id = 'tab-1'")) {
        return bench.SkipWithError("write");
      }
      bench.ResumeTiming();
    }
    auto view = load_tab_view_text(*conn, device_tab(7));
    if (!view) return bench.SkipWithError(view.error().c_str());
    bytes = view->size();
  }
  bench.counters["body_bytes"] = static_cast<double>(bytes);
  bench.SetItemsProcessed(bench.iterations());
}

// A running till on a fresh venue: the server state, every route behind the
// device gate, an HTTP server on a port of the loopback, and kDevices paired
// devices with their tokens.
struct ServedVenue {
  TempFile file{"epos.db"};
  ServerSlots slots;
  std::optional<AppState> state;
  std::optional<Router> router;
  std::optional<HttpServer> server;
  std::uint16_t port = 0;
  std::vector<std::string> tokens;
  std::string error;

  ServedVenue() {
    platform::keep_freed_memory();
    (void)TimeZone::current();  // as the till's start reads it
    if (auto conn = venue(file.path()); !conn) {
      error = conn.error();
      return;
    }
    // A wrapper, since the future of co_spawn wants a default-constructible result.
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
    for (int d = 0; d < kDevices; ++d) {
      const std::string id = fmt::format("device-{}", d);
      {
        std::lock_guard lock(state->paired_devices->mutex);
        state->paired_devices->devices.push_back({id, "Tablet", "2026-12-15T12:00:00+00:00"});
      }
      tokens.push_back(issue_device_token(id, "Tablet", state->jwt_secret, system_clock()));
    }
    router.emplace(build_router(std::make_shared<const AppState>(*state)));
    server.emplace(runtime().executor());
    if (auto bound = server->bind(0, "127.0.0.1"); !bound) {
      error = bound.error();
      return;
    }
    port = *server->local_port();
    serving = boost::asio::co_spawn(runtime().executor(), serve(&*server, &*router), boost::asio::use_future);
  }
  ~ServedVenue() {
    if (!server) return;
    server->stop();
    if (serving.valid()) serving.wait();
  }

  // Its arguments, unlike a lambda's captures, live in the coroutine's frame.
  static boost::asio::awaitable<void> serve(HttpServer* server, const Router* router) {
    (void)co_await server->serve(*router);
  }

  std::future<void> serving;
};

// One request on a keep-alive connection, sent and read back whole; the
// answer's status, 0 when the connection failed.
boost::asio::awaitable<unsigned> exchange(boost::asio::ip::tcp::socket& socket, std::string& buffer,
                                          const std::string& request) {
  auto [sent, written] = co_await boost::asio::async_write(socket, boost::asio::buffer(request), kTuple);
  if (sent) co_return 0;
  auto [failed, head] =
      co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n", kTuple);
  if (failed) co_return 0;
  const std::string_view header(buffer.data(), head);
  unsigned status = 0;
  std::sscanf(buffer.c_str(), "HTTP/1.1 %u", &status);
  std::size_t length = 0;
  for (std::string_view key : {"content-length: ", "Content-Length: "}) {
    if (auto at = header.find(key); at != std::string_view::npos) {
      length = std::strtoul(header.data() + at + key.size(), nullptr, 10);
    }
  }
  const std::size_t whole = head + length;
  if (buffer.size() < whole) {
    auto [short_read, more] =
        co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buffer),
                                         boost::asio::transfer_exactly(whole - buffer.size()), kTuple);
    if (short_read) co_return 0;
  }
  buffer.erase(0, whole);
  co_return status;
}

// The devices of the benchmark: a keep-alive connection each, opened once
// and kept across rounds as a tablet keeps its own, all driven by a few
// client threads so that the devices' side costs the till's machine little
// next to the till (tablets bring their own processors).
class Devices {
 public:
  explicit Devices(std::uint16_t port) : port_(port) {}

  // Every device connects and reads its tab once, as tablets that were on
  // before the rush: nothing timed, nothing added.
  bool warm_up(const std::vector<std::string>& tokens) {
    std::atomic<int> failures{0};
    for (int d = 0; d < kDevices; ++d) {
      boost::asio::co_spawn(io_, look(d, tokens[static_cast<std::size_t>(d)], failures),
                            boost::asio::detached);
    }
    io_.restart();
    io_.run();
    return failures == 0;
  }

  // One round: every device adds kItemsPerDevice items to its own `tab`th
  // tab (nth_tab).
  // Without `per_second` each device sends its next add as soon as the last
  // is answered, so that the till runs flat out and the round's rate is its
  // throughput. With it the devices together offer that many adds a second
  // on a fixed schedule, each device at its own phase, and an add's latency
  // runs from the moment it was due: an add held back by a slow answer
  // before it counts the time it waited, as the waiter's tap would. The wall
  // time of the round; each add's latency appended to `latencies` (ms);
  // false when a request failed.
  bool round(int tab, const std::vector<std::string>& tokens, std::atomic<std::int64_t>& next_op,
             std::vector<double>& latencies, double& seconds, std::optional<double> per_second = {}) {
    Round round(tab, next_op, latencies);
    if (per_second) {
      round.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(kDevices / *per_second));
      // The schedule begins once the devices' threads run, so that no add is
      // due before its device could send it: that wait would be the
      // devices' own start, counted against the till.
      round.start += kScheduleLead;
    }
    for (int d = 0; d < kDevices; ++d) {
      boost::asio::co_spawn(io_, device(d, tokens[static_cast<std::size_t>(d)], round),
                            boost::asio::detached);
    }
    io_.restart();
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) threads.emplace_back([this] { io_.run(); });
    for (auto& thread : threads) thread.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - round.start).count();
    return round.failures == 0;
  }

 private:
  static constexpr int kClientThreads = 2;
  static constexpr auto kScheduleLead = std::chrono::milliseconds(2);

  struct Round {
    Round(int tab, std::atomic<std::int64_t>& next_op, std::vector<double>& latencies)
        : tab(tab), next_op(next_op), latencies(latencies) {}

    int tab;
    std::atomic<std::int64_t>& next_op;
    std::vector<double>& latencies;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::duration> interval;  // between one device's adds
    std::atomic<int> failures{0};
    std::mutex mutex;
  };

  boost::asio::awaitable<bool> connected(int d) {
    auto& socket = sockets_[static_cast<std::size_t>(d)];
    if (socket.is_open()) co_return true;
    auto [refused] =
        co_await socket.async_connect({boost::asio::ip::make_address("127.0.0.1"), port_}, kTuple);
    if (refused) co_return false;
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    co_return true;
  }

  boost::asio::awaitable<void> look(int d, std::string token, std::atomic<int>& failures) {
    if (!co_await connected(d)) {
      ++failures;
      co_return;
    }
    std::string buffer;
    const std::string request = fmt::format(
        "GET /api/tabs/{} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n\r\n", device_tab(d), token);
    if (co_await exchange(sockets_[static_cast<std::size_t>(d)], buffer, request) != 200) ++failures;
  }

  boost::asio::awaitable<void> device(int d, std::string token, Round& round) {
    auto& socket = sockets_[static_cast<std::size_t>(d)];
    if (!co_await connected(d)) {
      ++round.failures;
      co_return;
    }
    boost::asio::steady_timer timer(socket.get_executor());
    std::string buffer;
    const std::string tab_id = nth_tab(round.tab, d);
    std::vector<double> own;
    for (int i = 0; i < kItemsPerDevice; ++i) {
      const Json item = {{"clientOpId", fmt::format("op-{}", round.next_op++)},
                         {"productId", "cola"},
                         {"quantity", 1},
                         {"unitPrice", 1.5},
                         {"extrasTotal", 0},
                         {"lineTotal", 1.5}};
      const std::string body = item.dump();
      const std::string request = fmt::format(
          "POST /api/tabs/{}/items HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
          tab_id, token, body.size(), body);
      auto due = std::chrono::steady_clock::now();
      if (round.interval) {
        due = round.start + *round.interval * i + *round.interval * d / kDevices;
        timer.expires_at(due);
        co_await timer.async_wait(kTuple);
      }
      if (co_await exchange(socket, buffer, request) != 200) {
        ++round.failures;
        co_return;
      }
      own.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
    std::lock_guard lock(round.mutex);
    round.latencies.insert(round.latencies.end(), own.begin(), own.end());
  }

  std::uint16_t port_;
  boost::asio::io_context io_{kClientThreads};
  std::vector<boost::asio::ip::tcp::socket> sockets_ = [this] {
    std::vector<boost::asio::ip::tcp::socket> sockets;
    for (int d = 0; d < kDevices; ++d) sockets.emplace_back(io_);
    return sockets;
  }();
};

// The share of the raw rate that the devices offer in arg 1 below.
constexpr double kOfferedShare = 0.51;

// Rounds over HTTP and rounds of raw inserts of as many items, in one run.
// `offered` 0: in turns, the devices flat out, each sending its next add as
// soon as the last is answered; the reported time is the HTTP rounds', and
// their rate against the raw rate is the ratio. 50 devices that never pause
// keep 50 adds waiting at the till, so an add's latency there is 50 over
// the till's rate whatever the till does (Little's law): it shows the till
// saturated. `offered` 1: the raw rounds first, then the HTTP rounds one
// after the other, the devices together offering a sustained kOfferedShare
// of the raw rate, the least rate the goal asks of the till and a little
// more, so that what the till delivers, the last answers of each round
// included, is at least half; an add's latency there is the one a waiter
// sees while the till keeps up with that rate. (In turns, each HTTP round
// would start the till from the idle of a raw round: the first adds after
// such a start take 4 to 7 ms here, and five starts in 5,000 adds decide
// their p99.)
//
// `rounds_per_tab`: the rounds a device adds to one tab before it goes on
// to a new one. Every add answers its tab's whole view, so the cost of an
// add grows with the tab: with 1 each round is the same work, a table's
// order of 20 lines; with 5 the tabs reach 100 items by the last round,
// whose views (68 KB each) then decide the tail, and the reading depends on
// how many rounds ran.
void BM_AddItemOverHttpFiftyDevices(benchmark::State& bench) {
  const bool offered = bench.range(0) != 0;
  const int rounds_per_tab = static_cast<int>(bench.range(1));
  TempFile raw_file("raw.db");
  {
    auto conn = venue(raw_file.path());
    if (!conn) return bench.SkipWithError(conn.error().c_str());
  }
  RawInserter raw(raw_file.path(), device_tabs());
  ServedVenue venue;
  if (!venue.error.empty()) return bench.SkipWithError(venue.error.c_str());
  const int tabs = (static_cast<int>(bench.max_iterations) + rounds_per_tab - 1) / rounds_per_tab;
  if (auto opened = open_later_tabs(venue.file.path(), tabs); !opened) {
    return bench.SkipWithError(opened.error().c_str());
  }
  Devices devices(venue.port);
  if (!devices.warm_up(venue.tokens)) return bench.SkipWithError("a device could not read its tab");
  std::atomic<std::int64_t> next_op{0};
  std::vector<double> latencies;
  double http_seconds = 0, raw_seconds = 0;
  constexpr int kRoundItems = kDevices * kItemsPerDevice;
  std::string error;
  int rounds = 0;
  const auto raw_round = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundItems; ++i) {
      if (!raw.insert(error)) return false;
    }
    raw_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++rounds;
    return true;
  };
  std::optional<double> per_second;  // the offered rate, set by the raw rounds
  if (offered) {
    for (benchmark::IterationCount r = 0; r < bench.max_iterations; ++r) {
      if (!raw_round()) return bench.SkipWithError(error.c_str());
    }
    per_second = kOfferedShare * rounds * kRoundItems / raw_seconds;
  }
  int http_rounds = 0;
  for (auto _ : bench) {
    double seconds = 0;
    const int tab = http_rounds++ / rounds_per_tab;
    if (!devices.round(tab, venue.tokens, next_op, latencies, seconds, per_second)) {
      return bench.SkipWithError("a request failed");
    }
    bench.SetIterationTime(seconds);
    http_seconds += seconds;
    if (!offered && !raw_round()) return bench.SkipWithError(error.c_str());
  }
  const double items = static_cast<double>(bench.iterations()) * kRoundItems;
  bench.SetItemsProcessed(static_cast<std::int64_t>(items));
  bench.counters["http_items_per_s"] = items / http_seconds;
  bench.counters["raw_items_per_s"] = items / raw_seconds;
  bench.counters["ratio_to_raw"] = raw_seconds / http_seconds;
  // The shape of the tail as well as its height: p99 against p50 tells
  // queueing unfairness from a slow path.
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&latencies](std::size_t p) {
    return latencies.empty() ? 0 : latencies[latencies.size() * p / 100];
  };
  bench.counters["p50_ms"] = percentile(50);
  bench.counters["p90_ms"] = percentile(90);
  bench.counters["p99_ms"] = percentile(99);
  bench.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
  // Both readings depend on the cores the till and its devices share.
  bench.counters["cores"] = static_cast<double>(usable_cpu_count());
}

}  // namespace

BENCHMARK(BM_AddItemOverHttpFiftyDevices)
    ->ArgNames({"offered", "rounds_per_tab"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 5})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_TabViewOfHundredItems)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddItemOnConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddItemsInOneCommit)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertItemSqliteDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddBatchOnConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertBatchSqliteDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
