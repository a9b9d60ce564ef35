// Publishing one committed change's event as the serial writer does it: the
// window event through the application handle to the command bridge, then
// the channel the WebSocket sessions read. The time is the publishing
// thread's alone (the writer's), with range(0) bridge clients connected and
// range(1) channel receivers subscribed; the bridge thread and the clients
// work beside it and are waited for every kDrainEvery events, outside the
// timing, so no queue grows past a few hundred lines.
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "platform/desktop/command_bridge.h"
#include "platform/desktop/headless_app.h"
#include "server/events.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace tavolin;
using namespace tavolin::server;
using namespace std::chrono_literals;

constexpr int kDrainEvery = 256;

void BM_PublishPosEvent(benchmark::State& bench) {
  const auto clients = static_cast<int>(bench.range(0));
  const auto receivers = static_cast<int>(bench.range(1));
  char pattern[] = "/tmp/tavolin-events-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return bench.SkipWithError("no temporary folder");
  const std::filesystem::path root = pattern;

  platform::CommandBridge::Handlers handlers;
  handlers.on_command = [](platform::CommandCall call) { call.reply(platform::CommandValue(Json(true))); };
  handlers.on_window_op = [](std::string, std::string, platform::CommandBridge::WindowOpReply reply) {
    reply(Json(nullptr));
  };
  handlers.on_second_instance = [](std::vector<std::string>) {};
  auto listening = platform::CommandBridge::listen(root / "shell.sock", std::move(handlers));
  if (!listening) return bench.SkipWithError(listening.error().c_str());
  std::shared_ptr<platform::CommandBridge> bridge = *listening;
  auto app = std::make_shared<platform::HeadlessApp>();
  app->set_event_sink(
      [bridge](std::string_view event, const Json& payload) { bridge->broadcast_event(event, payload); });

  // Each client is registered once it has had an answer; its reader counts
  // the event lines it gets.
  std::atomic<std::int64_t> lines{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int c = 0; c < clients; ++c) {
    auto client = platform::BridgeClient::connect(root / "shell.sock");
    if (!client) return bench.SkipWithError(client.error().c_str());
    (void)client->send_line(platform::command_line(Json(0), "ping", Json::object()));
    (void)client->read_line(5s);
    readers.emplace_back([&lines, &done, client = std::move(*client)]() mutable {
      while (!done) {
        auto line = client.read_line(20ms);
        if (!line) return;
        if (*line) ++lines;
      }
    });
  }

  AppState state{.pool = nullptr,
                 .db_write_lock = nullptr,
                 .events = Broadcast<PosEvent>(EVENT_CHANNEL_CAPACITY),
                 .jwt_secret = "",
                 .port = 0,
                 .pairing_code = nullptr,
                 .paired_devices = nullptr,
                 .pairing_limiter = nullptr,
                 .pin_limiter = nullptr,
                 .pin_failures = nullptr,
                 .recent_discoveries = nullptr,
                 .app_handle = app,
                 .clock = &system_clock()};
  std::vector<Broadcast<PosEvent>::Receiver> subscribed;
  for (int r = 0; r < receivers; ++r) subscribed.push_back(state.events.subscribe());
  std::vector<SharedEntry<PosEvent>> taken;

  const std::string tab_id = "6c1f3a52-1d0e-4f4b-9a57-0c3b7e2a9d10";
  std::int64_t published = 0;
  for (auto _ : bench) {
    publish_pos_event(state, TabUpdated{tab_id});
    if (++published % kDrainEvery == 0) {
      bench.PauseTiming();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (lines.load() < published * clients) {
        if (std::chrono::steady_clock::now() > deadline) {
          done = true;
          for (auto& reader : readers) reader.join();
          bridge->stop();
          return bench.SkipWithError("a bridge client lost events");
        }
        std::this_thread::yield();
      }
      for (auto& receiver : subscribed) {
        taken.clear();
        receiver.try_recv_entries(taken, EVENT_CHANNEL_CAPACITY);
      }
      bench.ResumeTiming();
    }
  }
  done = true;
  for (auto& reader : readers) reader.join();
  app->set_event_sink({});
  bridge->stop();
  std::filesystem::remove_all(root);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_PublishPosEvent)
    ->ArgNames({"bridge_clients", "receivers"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace
