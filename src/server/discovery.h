#pragma once
// GET /discovery/info: where a tablet searching the venue's network finds
// the till. The answer, and the payload of the window event
// "tablet-discovered", is {"ip","port","url"}: the LAN address ("unknown"
// when it cannot be found), the bound port and "http://{ip}:{port}".
//
// A probe with the query key `scan` (any value, also none) also tells the
// till's interface that a tablet is looking, at most once per client address
// in DISCOVERY_ANNOUNCE_INTERVAL; a probe without it only answers. No token.
#include "common/json.h"
#include "server/http.h"
#include "server/route_table.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::server {

inline constexpr std::chrono::seconds DISCOVERY_ANNOUNCE_INTERVAL{30};

// The answer object for a lookup result of `local_ipv4` and the bound port.
Json discovery_payload(const std::expected<std::string, std::string>& ip, std::uint16_t port);

// True when `client` was not announced in the last 30 s on the state's
// monotonic clock, and records it now; purges entries 30 s old or older.
// The entry is recorded whether or not an event can then be emitted.
bool should_announce_tablet(const AppState& state, std::string_view client);

// The LAN address served by discovery: `lookup` (local_ipv4) is asked again
// only when the last reading is kLocalAddressMaxAge old or older on the
// state's monotonic clock (or from its future), so a busy network of probes
// costs one lookup a second. A failed lookup is kept as long.
inline constexpr std::chrono::seconds kLocalAddressMaxAge{1};
using AddressLookup = std::expected<std::string, std::string> (*)();
std::expected<std::string, std::string> recent_local_ipv4(const AppState& state, AddressLookup lookup);

// The handler: a duplicated `scan` is 400 from the query reader.
boost::asio::awaitable<Response> discovery_info(std::shared_ptr<const AppState> state, Request request);

// GET /discovery/info, open tier.
std::vector<RouteRow> discovery_routes();

}  // namespace tavolin::server
