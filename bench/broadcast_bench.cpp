// One value to many receivers of the broadcast channel, as the WebSocket
// sessions read it: range(0) receivers spread in turn over range(1) threads,
// each running one single-threaded context, each receiver a coroutine that
// takes what is ready and otherwise waits. The time is the wall time from a
// send until every receiver has taken the value, so it counts the receivers'
// own work and every wait among the threads; no socket is written.
#include "common/broadcast.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace tavolin;
namespace asio = boost::asio;
using Channel = Broadcast<int>;

// What the receivers of one thread have taken, apart from the other threads'
// counts so that counting costs no shared line.
struct alignas(64) Count {
  std::atomic<std::int64_t> taken{0};
};

asio::awaitable<void> take_all(Channel::Receiver receiver, Count& count) {
  std::vector<SharedEntry<int>> entries;
  for (;;) {
    entries.clear();
    const auto result = receiver.try_recv_entries(entries, 64);
    if (result.closed) co_return;
    if (!entries.empty()) {
      count.taken.store(
          count.taken.load(std::memory_order_relaxed) + static_cast<std::int64_t>(entries.size()),
          std::memory_order_relaxed);
      continue;
    }
    co_await receiver.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void BM_FanOut(benchmark::State& bench) {
  const auto receivers = static_cast<int>(bench.range(0));
  const auto threads = static_cast<int>(bench.range(1));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*contexts.back()));
  }
  std::vector<Count> counts(threads);
  const auto taken = [&counts] {
    std::int64_t sum = 0;
    for (const auto& count : counts) sum += count.taken.load(std::memory_order_relaxed);
    return sum;
  };
  std::int64_t expected = 0;
  {
    Channel channel(256);
    for (int r = 0; r < receivers; ++r)
      asio::co_spawn(*contexts[r % threads], take_all(channel.subscribe(), counts[r % threads]),
                     asio::detached);
    std::vector<std::thread> running;
    for (auto& context : contexts) running.emplace_back([&context] { context->run(); });
    // Every receiver waiting before the first timed send.
    channel.send(0);
    expected += receivers;
    while (taken() < expected) std::this_thread::yield();

    for (auto _ : bench) {
      channel.send(1);
      expected += receivers;
      while (taken() < expected) {}
    }
    channel.close();
    guards.clear();
    for (auto& thread : running) thread.join();
  }
  bench.SetItemsProcessed(bench.iterations() * receivers);
}
BENCHMARK(BM_FanOut)
    ->ArgNames({"receivers", "threads"})
    ->Args({2000, 1})
    ->Args({2000, 2})
    ->Args({2000, 4})
    ->UseRealTime();

}  // namespace
