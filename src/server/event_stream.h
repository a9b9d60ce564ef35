#pragma once
// GET /ws: the one-way stream of point-of-sale events to a paired device.
//
// The device token comes in the query key `token` and is checked here, not by
// the gate, after the upgrade checks of the WebSocket layer: upgrade refusals,
// then a malformed query (400), then 401 with an empty body for a missing,
// invalid or expired token or a device no longer paired. An accepted session
// sends each event as one compact JSON text frame (pos_event_to_json) and
// reads and discards whatever the device sends. It checks at once, and then
// every pairing-check interval, that the device is still paired; when it is
// not, it sends a close frame without code or reason and ends. A session that
// falls more than the channel's capacity behind logs how many events it lost
// and goes on with the oldest one still held. Token expiry is not looked at
// again after the upgrade.
//
// The receiver is subscribed before the handshake answer leaves, so a device
// that has read the 101 gets every event published after it.
//
// Each session is held by its device for the transport (Response::holder):
// a device keeps a few sessions, a new one beyond them closes its oldest,
// and at the connection cap the device holding most connections of both
// kinds gives one up, an idle kept HTTP connection before a session. A
// session whose peer stops reading is closed once its write has made no
// progress for the transport's write time-out.
#include "server/http.h"
#include "server/route_table.h"
#include "server/state.h"
#include "server/websocket_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavolin::server {

inline constexpr std::chrono::milliseconds WS_PAIRING_CHECK_INTERVAL{10'000};

boost::asio::awaitable<Response> ws_handler(
    std::shared_ptr<const AppState> state, Request request,
    std::chrono::milliseconds pairing_check_interval = WS_PAIRING_CHECK_INTERVAL);

// Runs one upgraded connection until the device closes it, a send fails, the
// channel closes or the device is unpaired.
boost::asio::awaitable<void> ws_session(std::shared_ptr<WebSocketConnection> connection,
                                        std::shared_ptr<const AppState> state,
                                        Broadcast<PosEvent>::Receiver receiver, std::string device_id,
                                        std::chrono::milliseconds pairing_check_interval);

// GET /ws, open tier, with the interval of its sessions' pairing check.
std::vector<RouteRow> ws_routes(std::chrono::milliseconds pairing_check_interval = WS_PAIRING_CHECK_INTERVAL);

}  // namespace tavolin::server
