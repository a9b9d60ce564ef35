#pragma once
// Device tokens and the gate in front of the device API.
#include "common/clock.h"
#include "server/http.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::server {

// What a device token says about its holder.
struct Claims {
  std::string sub;   // the device identifier
  std::string name;  // the device name given at pairing
  std::int64_t exp;  // expiry, whole seconds since the Unix epoch
  std::int64_t iat;  // issue time, likewise
};

// A token for `device_id`, signed with `secret`, issued now on `clock`.
std::string issue_device_token(std::string_view device_id, std::string_view name,
                               std::string_view secret, const Clock& clock);

// The claims of a token that this secret signed and that has not expired.
std::expected<Claims, std::string> verify_device_token(std::string_view token,
                                                       std::string_view secret,
                                                       const Clock& clock);

// True when the paired-device list holds a record whose id is byte-equal.
bool is_device_paired(const AppState& state, std::string_view id);

// None lets the request through; otherwise the 401 to send.
boost::asio::awaitable<std::optional<Response>> require_device_token(const AppState& state,
                                                                     const Request& request);

}  // namespace tavolin::server
