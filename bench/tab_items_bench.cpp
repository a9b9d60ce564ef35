// Adding one item to a tab, one transaction each: the till's whole path on a
// connection (operation look-up, pricing against the catalogue, the insert,
// the replay record, the tab's stamp) against the same two rows written
// straight through the SQLite C API with statements prepared once; and the
// same item added over HTTP by 50 paired devices at once, each on its own
// keep-alive connection (device gate, router, writer lock, pricing, commit,
// event, the tab's view read back and written). Every answer is the whole
// tab's view, which grows by one item per request, so the HTTP figure also
// holds the reading and writing of views of up to 3000 items.
#include "common/clock.h"
#include "common/db.h"
#include "common/local_time.h"
#include "common/runtime.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "server/routes/build_router.h"
#include "server/routes/tab_items.h"
#include "server/schema.h"
#include "server/state.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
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

constexpr int kDevices = 50;
constexpr int kItemsPerDevice = 20;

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
    if (auto conn = venue(file.path()); !conn) { error = conn.error(); return; }
    // A wrapper, since the future of co_spawn wants a default-constructible result.
    std::optional<std::expected<AppState, std::string>> started;
    auto start = [&]() -> boost::asio::awaitable<void> {
      started.emplace(co_await init_server_state(nullptr, file.path().string(), system_clock(), slots));
    };
    boost::asio::co_spawn(runtime().executor(), start(), boost::asio::use_future).get();
    if (!*started) { error = started->error(); return; }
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
    if (auto bound = server->bind(0, "127.0.0.1"); !bound) { error = bound.error(); return; }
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

// One request on a keep-alive connection; the answer's status, 0 when the
// connection failed.
unsigned post(boost::asio::ip::tcp::socket& socket, boost::asio::streambuf& buffer,
              const std::string& token, const std::string& body) {
  const std::string request = fmt::format(
      "POST /api/tabs/tab-1/items HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      token, body.size(), body);
  boost::system::error_code error;
  boost::asio::write(socket, boost::asio::buffer(request), error);
  if (error) return 0;
  const std::size_t head = boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
  if (error) return 0;
  std::string header(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head));
  buffer.consume(head);
  unsigned status = 0;
  std::sscanf(header.c_str(), "HTTP/1.1 %u", &status);
  std::size_t length = 0;
  for (const char* key : {"content-length: ", "Content-Length: "}) {
    if (auto at = header.find(key); at != std::string::npos) {
      length = std::stoul(header.substr(at + std::strlen(key)));
    }
  }
  if (buffer.size() < length) boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()), error);
  if (error) return 0;
  buffer.consume(length);
  return status;
}

void BM_AddItemOverHttpFiftyDevices(benchmark::State& bench) {
  ServedVenue venue;
  if (!venue.error.empty()) return bench.SkipWithError(venue.error.c_str());
  std::atomic<std::int64_t> next_op{0};
  for (auto _ : bench) {
    std::atomic<int> failures{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d) {
      devices.emplace_back([&, d] {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), venue.port}, error);
        if (error) { ++failures; return; }
        boost::asio::streambuf buffer;
        for (int i = 0; i < kItemsPerDevice; ++i) {
          const Json item = {{"clientOpId", fmt::format("op-{}", next_op++)}, {"productId", "cola"},
                             {"quantity", 1}, {"unitPrice", 1.5}, {"extrasTotal", 0}, {"lineTotal", 1.5}};
          if (post(socket, buffer, venue.tokens[static_cast<std::size_t>(d)], item.dump()) != 200) {
            ++failures;
            return;
          }
        }
      });
    }
    for (auto& device : devices) device.join();
    if (failures > 0) return bench.SkipWithError("a request failed");
  }
  bench.SetItemsProcessed(bench.iterations() * kDevices * kItemsPerDevice);
}

}  // namespace

BENCHMARK(BM_AddItemOverHttpFiftyDevices)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddItemOnConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertItemSqliteDirect)->UseRealTime()->Unit(benchmark::kMicrosecond);
