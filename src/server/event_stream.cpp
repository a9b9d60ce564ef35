#include "server/event_stream.h"

#include "common/await.h"
#include "common/log.h"
#include "server/auth.h"
#include "server/query_fields.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace tavolin::server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kStreamLog = "tavolin_epos_lib::server::ws";

// Drops the connection when the forward task ends, however it ends, so that
// the drain task's pending read fails and the session can finish.
struct CloseOnExit {
  std::shared_ptr<WebSocketConnection> connection;
  ~CloseOnExit() { connection->close(); }
};

// What wakes the forward task besides the channel: the pairing check falling
// due and the drain task ending. The forward task waits on the channel alone
// and these cancel that wait, so an event costs one wake-up and nothing has
// to be re-armed for it. Everything here lives on the session's executor.
struct SessionSignals : std::enable_shared_from_this<SessionSignals> {
  explicit SessionSignals(const asio::any_io_executor& executor) : tick(executor) {}

  void wake() { wait.emit(asio::cancellation_type::terminal); }
  void stop() {
    stopped = true;
    tick.cancel();
    wake();
  }
  void arm_tick(std::chrono::steady_clock::time_point at) {
    tick.expires_at(at);
    tick.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped) return;
      self->tick_due = true;
      self->wake();
    });
  }

  asio::steady_timer tick;
  asio::cancellation_signal wait;
  bool tick_due = true;  // the first check runs at once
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
                                        std::shared_ptr<const AppState> state, std::string device_id,
                                        std::chrono::milliseconds interval,
                                        std::shared_ptr<SessionSignals> signals) {
  CloseOnExit guard{connection};
  // Ticks keep their schedule (start, start + interval, ...) however many
  // events arrive between them.
  auto next_tick = std::chrono::steady_clock::now();
  std::vector<SharedEntry<PosEvent>> entries;
  std::vector<std::shared_ptr<const std::string>> frames;
  for (;;) {
    if (signals->stopped) co_return;
    entries.clear();
    const auto taken = receiver.try_recv_entries(entries, kFramesPerSend);
    if (taken.skipped > 0)
      log_warn(kStreamLog, "WebSocket client {} lagged, skipped {} events", device_id, taken.skipped);
    const bool sent = !entries.empty();
    if (sent) {
      frames.clear();
      // Shares each entry, copies nothing.
      for (auto& entry : entries) frames.emplace_back(std::move(entry), &entry->text);
      if (!co_await connection->send_texts(std::move(frames))) co_return;
      frames = {};
    }
    if (taken.closed) co_return;
    if (signals->tick_due) {
      signals->tick_due = false;
      next_tick += interval;
      signals->arm_tick(next_tick);
      if (is_device_paired(*state, device_id)) continue;
      co_await connection->send_close();
      co_return;
    }
    if (sent || signals->stopped || taken.skipped > 0) continue;
    // Nothing waiting: sleep until an event, the next tick or the device
    // going. The wait takes nothing from the channel, so whichever of them
    // comes first, no event is lost.
    co_await receiver.async_wait(asio::bind_cancellation_slot(signals->wait.slot(), kAwait));
  }
}

asio::awaitable<void> ws_drain_incoming(std::shared_ptr<WebSocketConnection> connection,
                                        std::shared_ptr<SessionSignals> signals) {
  for (;;) {
    auto message = co_await connection->receive();
    if (!message) break;
  }
  signals->stop();
}

asio::awaitable<void> run_session(std::shared_ptr<WebSocketConnection> connection,
                                  std::shared_ptr<const AppState> state,
                                  Broadcast<PosEvent>::Receiver receiver, std::string device_id,
                                  std::chrono::milliseconds interval) {
  auto signals = std::make_shared<SessionSignals>(co_await asio::this_coro::executor);
  auto forward = ws_forward_events(connection, std::move(receiver), std::move(state), std::move(device_id),
                                   interval, signals);
  auto drain = ws_drain_incoming(connection, signals);
  auto either = std::move(forward) || std::move(drain);
  co_await std::move(either);
  signals->stop();  // lets the tick's timer go
}

}  // namespace

asio::awaitable<void> ws_session(std::shared_ptr<WebSocketConnection> connection,
                                 std::shared_ptr<const AppState> state,
                                 Broadcast<PosEvent>::Receiver receiver, std::string device_id,
                                 std::chrono::milliseconds pairing_check_interval) {
  // The session's two tasks share one executor: the connection's own when it
  // has one, so that its sends and reads need no hop, else a strand of ours.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto own = connection->executor())
    executor = *own;
  else
    executor = asio::make_strand(executor);
  auto session = run_session(std::move(connection), std::move(state), std::move(receiver),
                             std::move(device_id), pairing_check_interval);
  co_await asio::co_spawn(executor, std::move(session), asio::use_awaitable);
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
  co_await ws_session(std::move(connection), std::move(state), std::move(*receiver), std::move(device_id),
                      interval);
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
  std::string holder = *device_id;
  return accept_websocket(
      [state, receiver, id = std::move(*device_id),
       interval](std::shared_ptr<WebSocketConnection> connection) {
        return run_upgraded(std::move(connection), state, receiver, id, interval);
      },
      std::move(holder));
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
