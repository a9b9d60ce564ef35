#include "server/event_stream.h"

#include "common/log.h"
#include "server/auth.h"
#include "server/query.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace tavolin::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLogTarget = "tavolin_epos_lib::server::ws";

// Drops the connection when the forward task ends, however it ends, so that
// the drain task's pending read fails and the session can finish.
struct CloseOnExit {
  std::shared_ptr<WebSocketConnection> connection;
  ~CloseOnExit() { connection->close(); }
};

// How the drain task tells the forward task that the device has gone: both
// run on the session's strand, so the flag and the timer need no lock.
struct SessionStop {
  explicit SessionStop(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  void stop() {
    stopped = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool stopped = false;
};

// At most this many frames go out in one send; the rest wait for the next.
constexpr std::size_t kFramesPerSend = 64;

// Ends when a send fails, the channel closes, the device is unpaired or the
// drain task has ended. Each wake-up takes everything the channel holds for
// this session (up to kFramesPerSend) and sends it in one go; the texts are
// the channel's own, written once for all sessions.
asio::awaitable<void> ws_forward_events(std::shared_ptr<WebSocketConnection> connection,
                                        Broadcast<PosEvent>::Receiver receiver,
                                        std::shared_ptr<const AppState> state,
                                        std::string device_id,
                                        std::chrono::milliseconds interval,
                                        std::shared_ptr<SessionStop> stop) {
  CloseOnExit guard{connection};
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks keep their schedule (start, start + interval, ...) however many
  // events arrive between them.
  auto next_tick = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<const std::string>> frames;
  for (;;) {
    if (stop->stopped) co_return;
    frames.clear();
    bool closed = false;
    while (frames.size() < kFramesPerSend) {
      auto result = receiver.try_recv_entry();
      if (!result) break;
      if (auto* lagged = std::get_if<Lagged>(&*result)) {
        log_warn(kLogTarget, "WebSocket client {} lagged, skipped {} events", device_id,
                 lagged->skipped);
      } else if (std::holds_alternative<Closed>(*result)) {
        closed = true;
        break;
      } else {
        const auto& entry = std::get<0>(*result);
        frames.emplace_back(entry, &entry->text);  // shares the entry, copies nothing
      }
    }
    const bool sent = !frames.empty();
    if (sent) {
      if (!co_await connection->send_texts(std::move(frames))) co_return;
      frames = {};
    }
    if (closed) co_return;
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += interval;
      if (is_device_paired(*state, device_id)) continue;
      co_await connection->send_close();
      co_return;
    }
    if (sent || stop->stopped) continue;
    // Nothing waiting: sleep until an event, the next tick or the device
    // going. The group takes nothing from the channel, so whichever of them
    // comes first, no event is lost.
    timer.expires_at(next_tick);
    // Bound to the session's executor, so that a send wakes it there.
    auto group = asio::experimental::make_parallel_group(
        receiver.async_wait(asio::bind_executor(executor, asio::deferred)),
        timer.async_wait(asio::deferred), stop->timer.async_wait(asio::deferred));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

asio::awaitable<void> ws_drain_incoming(std::shared_ptr<WebSocketConnection> connection,
                                        std::shared_ptr<SessionStop> stop) {
  for (;;) {
    auto message = co_await connection->receive();
    if (!message) break;
  }
  stop->stop();
}

asio::awaitable<void> run_session(std::shared_ptr<WebSocketConnection> connection,
                                  std::shared_ptr<const AppState> state,
                                  Broadcast<PosEvent>::Receiver receiver, std::string device_id,
                                  std::chrono::milliseconds interval) {
  auto stop = std::make_shared<SessionStop>(co_await asio::this_coro::executor);
  auto forward = ws_forward_events(connection, std::move(receiver), std::move(state),
                                   std::move(device_id), interval, stop);
  auto drain = ws_drain_incoming(connection, stop);
  auto either = std::move(forward) || std::move(drain);
  co_await std::move(either);
}

}  // namespace

asio::awaitable<void> ws_session(std::shared_ptr<WebSocketConnection> connection,
                                 std::shared_ptr<const AppState> state,
                                 Broadcast<PosEvent>::Receiver receiver, std::string device_id,
                                 std::chrono::milliseconds pairing_check_interval) {
  // One strand for the session's two tasks, whatever executor runs it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto session = run_session(std::move(connection), std::move(state), std::move(receiver),
                             std::move(device_id), pairing_check_interval);
  co_await asio::co_spawn(strand, std::move(session), asio::use_awaitable);
}

namespace {

std::optional<std::string> admitted_device(const AppState& state, const std::string& token) {
  auto claims = verify_device_token(token, state.jwt_secret, *state.clock);
  if (!claims || !is_device_paired(state, claims->sub)) return std::nullopt;
  return std::move(claims->sub);
}

// The receiver is shared only to fit the copyable upgrade task; one session
// takes it.
using SharedReceiver = std::shared_ptr<Broadcast<PosEvent>::Receiver>;

asio::awaitable<void> run_upgraded(std::shared_ptr<WebSocketConnection> connection,
                                   std::shared_ptr<const AppState> state, SharedReceiver receiver,
                                   std::string device_id, std::chrono::milliseconds interval) {
  co_await ws_session(std::move(connection), std::move(state), std::move(*receiver),
                      std::move(device_id), interval);
}

Response answer_upgrade(const std::shared_ptr<const AppState>& state, const Request& request,
                        std::chrono::milliseconds interval) {
  if (auto refusal = check_websocket_upgrade(request)) return std::move(*refusal);
  auto token = read_query_field(request, "token");
  if (!token) return std::move(token.error());
  if (!*token) return Response::empty(401);
  auto device_id = admitted_device(*state, **token);
  if (!device_id) return Response::empty(401);
  auto receiver = std::make_shared<Broadcast<PosEvent>::Receiver>(state->events.subscribe());
  return accept_websocket([state, receiver, id = std::move(*device_id),
                           interval](std::shared_ptr<WebSocketConnection> connection) {
    return run_upgraded(std::move(connection), state, receiver, id, interval);
  });
}

}  // namespace

asio::awaitable<Response> ws_handler(std::shared_ptr<const AppState> state, Request request,
                                     std::chrono::milliseconds pairing_check_interval) {
  Response answer = answer_upgrade(state, request, pairing_check_interval);
  co_return answer;
}

std::vector<RouteRow> ws_routes(std::chrono::milliseconds pairing_check_interval) {
  auto upgrade = [pairing_check_interval](const SharedState& state, Request request) {
    return ws_handler(state, std::move(request), pairing_check_interval);
  };
  return {{"GET", "/ws", RouteTier::open, bind_call(std::move(upgrade))}};
}

}  // namespace tavolin::server
