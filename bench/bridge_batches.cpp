// exec_write_transaction batches of ten one-row INSERTs sent over the command
// bridge to two real tills, this tree's and an earlier one built the same
// way, in turns in one run, on one and on four bridge connections at once;
// prints each one's batches a second and this tree's as a ratio to the
// earlier one's. Started by bench/bridge_batches, which builds both.
//
//   tavolin_bridge_batches EARLIER_BINARY [--rounds N] [--seconds S]
#include "common/json.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "support/till_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tavolin;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kInsertsPerBatch = 10;

Json batch_args() {
  Json statements = Json::array();
  for (int i = 0; i < kInsertsPerBatch; ++i) {
    statements.push_back(
        Json{{"sql", "INSERT INTO bench_items (tab_id, name, quantity, unit_price) VALUES (?, ?, ?, ?)"},
             {"params", Json::array({"tab-1", "Fish & chips " + std::to_string(i), 2, 12.5})}});
  }
  return Json{{"statements", std::move(statements)}};
}

// Batches answered "null" a second by `clients` connections, each sending
// its next batch once the last one is answered, for `seconds`.
double batches_per_second(const testing::TillProcess& till, int clients, double seconds) {
  const std::string line = platform::command_line(Json(1), "exec_write_transaction", batch_args());
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto client = platform::BridgeClient::connect(till.data_dir() / "shell.sock");
      if (!client) {
        failed = true;
        return;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        if (!client->send_line(line)) break;
        auto reply = client->read_line(10s);
        if (!reply || !*reply || (*reply)->find("\"ok\":null") == std::string::npos) {
          std::fprintf(stderr, "unexpected reply: %s\n", reply && *reply ? (*reply)->c_str() : "none");
          failed = true;
          break;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto started = steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(steady::now() - started).count();
  if (failed) {
    std::fprintf(stderr, "a bridge client failed\n");
    std::exit(1);
  }
  return static_cast<double>(done.load()) / took;
}

std::unique_ptr<testing::TillProcess> start(const std::string& binary) {
  testing::TillOptions options;
  options.binary = binary;
  auto till = testing::TillProcess::start(options);
  if (!till) {
    std::fprintf(stderr, "cannot start %s: %s\n", binary.empty() ? "this till" : binary.c_str(),
                 till.error().c_str());
    std::exit(1);
  }
  const Json create =
      Json{{"statements",
            Json::array({Json{
                {"sql",
                 "CREATE TABLE bench_items (id INTEGER PRIMARY KEY, tab_id TEXT NOT NULL, name TEXT NOT "
                 "NULL, quantity INTEGER NOT NULL, unit_price REAL NOT NULL)"},
                {"params", Json::array()}}})}};
  // The native pool opens as the LAN server starts, just after the bridge.
  auto made = (*till)->call("exec_write_transaction", create);
  for (int tries = 0; !made && made.error() == "Database pool not initialised" && tries < 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    made = (*till)->call("exec_write_transaction", create);
  }
  if (!made) {
    std::fprintf(stderr, "cannot make the table: %s\n", made.error().c_str());
    std::exit(1);
  }
  return std::move(*till);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s EARLIER_BINARY [--rounds N] [--seconds S]\n", argv[0]);
    return 2;
  }
  const std::string earlier = argv[1];
  int rounds = 7;
  double seconds = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--seconds") seconds = std::max(0.1, std::atof(argv[i + 1]));
  }
  auto base = start(earlier);
  auto ours = start("");
  std::printf("exec_write_transaction, %d one-row INSERTs a batch; %d rounds of %.1f s, in turns\n",
              kInsertsPerBatch, rounds, seconds);
  for (int clients : {1, 4}) {
    (void)batches_per_second(*base, clients, seconds / 2);  // warm both
    (void)batches_per_second(*ours, clients, seconds / 2);
    std::vector<double> ratios;
    std::vector<double> base_rates;
    std::vector<double> our_rates;
    for (int round = 0; round < rounds; ++round) {
      // Which goes first alternates, so a drift of the machine falls on both.
      double b = 0;
      double o = 0;
      if (round % 2 == 0) {
        b = batches_per_second(*base, clients, seconds);
        o = batches_per_second(*ours, clients, seconds);
      } else {
        o = batches_per_second(*ours, clients, seconds);
        b = batches_per_second(*base, clients, seconds);
      }
      base_rates.push_back(b);
      our_rates.push_back(o);
      ratios.push_back(o / b);
    }
    std::printf(
        "%d connection%s: earlier %.0f batches/s, this tree %.0f batches/s, ratio %.3f (median of %d)\n",
        clients, clients == 1 ? "" : "s", median(base_rates), median(our_rates), median(ratios), rounds);
    std::fflush(stdout);
  }
  return 0;
}
