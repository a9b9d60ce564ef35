#include "server/routes/devices.h"

#include "common/async_lock.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/runtime.h"
#include "server/auth.h"
#include "server/body_reader.h"
#include "server/device_removal.h"
#include "server/pairing.h"
#include "server/route_answers.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::server {
namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::server::auth";

// The pairing and removal routes answer failures with `error` alone, unlike
// json_error: the device application reads only that key there.
Response error_only(unsigned status, std::string_view text) {
  return Response::json(status, Json{{"error", std::string(text)}});
}

struct Pairing {
  std::string token;
  PairedDevice device;
};

// From here on the token passes the gate: the device is in the list.
std::expected<Pairing, Response> complete_pairing(const AppState& state, std::string name) {
  PairedDevice device{uuid_v4(), std::move(name), rfc3339_utc(state.clock->system_now())};
  auto token = create_device_token(device.id, device.name, state.jwt_secret, *state.clock);
  if (!token) return std::unexpected(error_only(500, token.error()));
  {
    std::lock_guard lock(state.paired_devices->mutex);
    state.paired_devices->devices.push_back(device);
  }
  return Pairing{std::move(*token), std::move(device)};
}

// The steps both pairing routes share once their body has been read.
boost::asio::awaitable<Response> pair(std::shared_ptr<const AppState> state, std::string peer_ip,
                                      std::string code, std::string name) {
  // A token too long for the request head would pair a device that can
  // never make a request. Refused like a body that cannot be read: before
  // the attempt is counted or the code used up.
  if (!device_token_fits(name)) {
    Response answer = error_only(400, kDeviceNameTooLong);
    co_return answer;
  }
  if (auto refusal = check_rate_limit(*state->pairing_limiter, peer_ip, kPairingRefusal, *state->clock)) {
    Response answer = std::move(*refusal);
    co_return answer;
  }
  switch (verify_pairing_code(*state->pairing_code, code, peer_ip, *state->clock)) {
    case PairingVerdict::paired: break;
    case PairingVerdict::wrong: {
      Response answer = error_only(401, "Invalid pairing code");
      co_return answer;
    }
    case PairingVerdict::refused: {
      Response answer = json_error(429, kPairingRefusal);
      co_return answer;
    }
  }
  // Before the device is made, so a failure below still leaves the client
  // its full count; the code is used up either way.
  clear_rate_limit(*state->pairing_limiter, peer_ip);

  auto pairing = complete_pairing(*state, std::move(name));
  if (!pairing) {
    Response answer = std::move(pairing.error());
    co_return answer;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  spawn_detached(executor, persist_paired_device(state->pool, state->db_write_lock, state->paired_devices,
                                                 pairing->device));

  OrderedJson body;
  body["token"] = pairing->token;
  body["device_id"] = pairing->device.id;
  Response answer = Response::json(200, body);
  co_return answer;
}

boost::asio::awaitable<Response> pair_device(SharedState state, PairRequest body, Request request) {
  co_return co_await pair(std::move(state), std::move(request.peer_ip), std::move(body.code),
                          std::move(body.device_name));
}

boost::asio::awaitable<Response> auto_pair_device(SharedState state, AutoPairBody body, Request request) {
  std::string name = body.device_name.value_or("Tablet");
  co_return co_await pair(std::move(state), std::move(request.peer_ip), std::move(body.code),
                          std::move(name));
}

// The list's text as last written on this thread, with the version of the
// list it was written from. The list changes seldom and is read on every
// poll: its version tells at once whether the text is still its own.
struct DeviceListText {
  std::uint64_t version = 0;  // no list's
  std::string text;
};

std::string paired_devices_text(SharedPairedDevices& shared) {
  thread_local DeviceListText last;
  {
    std::shared_lock lock(shared.mutex);
    if (shared.devices.version() != last.version) {
      last.text = paired_devices_json_text(shared.devices.devices());
      last.version = shared.devices.version();
    }
  }
  return last.text;
}

boost::asio::awaitable<Response> list_devices(SharedState state) {
  Response answer = Response::json_text(200, paired_devices_text(*state->paired_devices));
  co_return answer;
}

boost::asio::awaitable<Response> delete_device(SharedState state, std::string device_id) {
  auto removed =
      co_await forget_paired_device(state->pool, *state->db_write_lock, state->paired_devices, device_id);
  Response answer;
  if (!removed) {
    log_error(kLogTarget, "Failed to remove paired device {}: {}", device_id, removed.error());
    answer = error_only(500, "Could not remove device");
  } else if (!*removed) {
    answer = error_only(404, "Device not found");
  } else {
    answer = Response::empty(204);
  }
  co_return answer;
}

// Behind the gate, which has refused tokens of devices no longer paired;
// renewal reads the token again only for its claims. The new token keeps the
// presented `sub` and `name`, not the name now in the list.
boost::asio::awaitable<Response> renew_token(SharedState state, Request request) {
  Response answer = Response::empty(401);
  const auto presented = bearer_token(request);
  const auto claims = presented ? verify_device_token(*presented, state->jwt_secret, *state->clock)
                                : std::expected<Claims, std::string>(std::unexpect);
  if (claims) {
    auto token = create_device_token(claims->sub, claims->name, state->jwt_secret, *state->clock);
    if (!token) {
      answer = json_error(500, token.error());
    } else {
      Json body;
      body["token"] = std::move(*token);
      answer = Response::json(200, body);
    }
  }
  co_return answer;
}

}  // namespace

boost::asio::awaitable<void> persist_paired_device(std::shared_ptr<Pool> pool, AsyncMutex* write_lock,
                                                   std::shared_ptr<SharedPairedDevices> devices,
                                                   PairedDevice device) {
  AsyncMutexGuard guard = co_await write_lock->lock();
  // Removal holds the writer lock for its whole run, so under it the list
  // says for certain whether a removal has come first.
  bool still_paired = false;
  {
    std::lock_guard lock(devices->mutex);
    still_paired = std::ranges::any_of(devices->devices,
                                       [&](const PairedDevice& listed) { return listed.id == device.id; });
  }
  if (!still_paired) co_return;

  auto insert = [device](Connection& conn) {
    return conn.execute(kPairedDeviceInsertSql, {device.id, device.name, device.paired_at});
  };
  auto stored = co_await with_connection(std::move(pool), std::move(insert));
  if (!stored) log_error(kLogTarget, "Failed to store paired device {}: {}", device.id, stored.error());
}

std::vector<RouteRow> device_routes() {
  return {
      {"POST", "/api/pair", RouteTier::open, bind_route(pair_device)},
      {"POST", "/api/auto-pair", RouteTier::open, bind_route(auto_pair_device)},
      {"GET", "/api/devices", RouteTier::device, bind_route(list_devices)},
      {"DELETE", "/api/devices/:id", RouteTier::device, bind_route(delete_device, "id")},
      {"POST", "/api/auth/renew", RouteTier::device, bind_route(renew_token)},
  };
}

}  // namespace tavolin::server
