#pragma once
// Pairing and the device routes.
//
// Open (each does its own checks):
//   POST /api/pair       {code, device_name}
//   POST /api/auto-pair  {code, device_name?}; without a name the device is "Tablet"
// Both, after the body reader: 400 {"error":"Device name is too long"} for a
// name whose token would not fit in a request head, the attempt limiter
// keyed by the peer's IP text (429 / 500 as it answers), the code (the
// limiter's 429 unjudged while the wrong codes of all addresses are at their
// bound, see server/pairing.h; 401 {"error":"Invalid pairing code"}), a
// fresh count for the client, a new
// device appended to the list with its token, then 200 {"token",
// "device_id"}. The row is stored by a task of its own that the answer does
// not wait for.
//
// Device tier (behind require_device_token):
//   GET    /api/devices      200, the in-memory list as a JSON array
//   DELETE /api/devices/:id  204; 404 {"error":"Device not found"};
//                            500 {"error":"Could not remove device"}
//   POST   /api/auth/renew   200 {"token"}: same `sub` and `name`, fresh times
// Any paired device may remove any paired device, itself included.
#include "server/body_reader.h"
#include "server/route_table.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kPairingRefusal = "Too many pairing attempts. Try again in a minute.";
inline constexpr std::string_view kDeviceNameTooLong = "Device name is too long";
inline constexpr std::string_view kPairedDeviceInsertSql =
    "INSERT OR REPLACE INTO paired_devices (id, name, paired_at) VALUES (?, ?, ?)";

// Stores `device` under DB_WRITE_LOCK, unless it has left `devices` by the
// time the lock is ours: a removal that ran first must not come back with
// the next start. A failure is logged; nothing is reported back.
boost::asio::awaitable<void> persist_paired_device(std::shared_ptr<Pool> pool, AsyncMutex* write_lock,
                                                   std::shared_ptr<SharedPairedDevices> devices,
                                                   PairedDevice device);

// POST /api/pair
struct PairRequest {
  std::string code;
  std::string device_name;
};

constexpr auto body_fields(std::type_identity<PairRequest>) {
  return body_record<PairRequest>("PairRequest", body_field("code", &PairRequest::code),
                                  body_field("device_name", &PairRequest::device_name));
}

// POST /api/auto-pair; without a device name the device is called "Tablet".
struct AutoPairBody {
  std::string code;
  std::optional<std::string> device_name;
};

constexpr auto body_fields(std::type_identity<AutoPairBody>) {
  return body_record<AutoPairBody>(
      "AutoPairBody", body_field("code", &AutoPairBody::code),
      body_field("device_name", &AutoPairBody::device_name, BodyPresence::optional));
}

// The rows of the pairing and device routes.
std::vector<RouteRow> device_routes();

}  // namespace tavolin::server
