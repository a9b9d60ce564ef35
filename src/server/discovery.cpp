/*
 * Answers a probe with the till's address and port and, when asked, tells the interface about the
 * tablet. The announce times by client and the last address reading are shared between requests
 * behind one mutex, which is not held during the lookup or while the event is emitted.
 */
#include "server/discovery.h"

#include "platform/os/net.h"
#include "server/events.h"
#include "server/query_fields.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace tavolin::server {

Json discovery_payload(const std::expected<std::string, std::string>& ip, std::uint16_t port) {
  const std::string address = ip.value_or("unknown");
  Json payload = Json::object();
  payload["ip"] = address;
  payload["port"] = port;
  payload["url"] = fmt::format("http://{}:{}", address, port);
  return payload;
}

bool should_announce_tablet(const AppState& state, std::string_view client) {
  auto& recent = *state.recent_discoveries;
  std::lock_guard lock(recent.mutex);
  const auto now = state.clock->steady_now();
  // Purging first means an entry still present is under 30 s old. A client announced at 0 s is
  // refused at 29 s, which does not renew its entry, and is announced again at 30 s.
  std::erase_if(recent.last_announced,
                [&](const auto& entry) { return now - entry.second >= DISCOVERY_ANNOUNCE_INTERVAL; });
  if (recent.last_announced.contains(client)) return false;
  recent.last_announced.emplace(std::string(client), now);
  return true;
}

std::expected<std::string, std::string> recent_local_ipv4(const AppState& state, AddressLookup lookup) {
  auto& recent = *state.recent_discoveries;
  const auto now = state.clock->steady_now();
  {
    std::lock_guard lock(recent.mutex);
    const auto age = now - recent.local_address_read_at;
    if (recent.local_address && age >= std::chrono::steady_clock::duration::zero() &&
        age < kLocalAddressMaxAge)
      return *recent.local_address;
  }
  // Outside the lock: two probes at once may both look, and either reading
  // is as fresh as the other.
  auto address = lookup();
  std::lock_guard lock(recent.mutex);
  recent.local_address = address;
  // This is the time from before the lookup, so a lookup taking 300 ms leaves its reading 700 ms
  // of use.
  recent.local_address_read_at = now;
  return address;
}

namespace {

Response answer_probe(const AppState& state, const Request& request) {
  auto scan = read_query_field(request, "scan");
  if (!scan) return std::move(scan.error());
  Json payload = discovery_payload(recent_local_ipv4(state, platform::local_ipv4), state.port);
  // `scan` is tested first so that a plain probe does not use up the client's announcement.
  if (*scan && should_announce_tablet(state, request.peer_ip))
    emit_ui_event(state, "tablet-discovered", payload);
  return Response::json(200, payload);
}

}  // namespace

boost::asio::awaitable<Response> discovery_info(std::shared_ptr<const AppState> state, Request request) {
  Response answer = answer_probe(*state, request);
  co_return answer;
}

std::vector<RouteRow> discovery_routes() {
  return {{"GET", "/discovery/info", RouteTier::open, bind_route(discovery_info)}};
}

}  // namespace tavolin::server
