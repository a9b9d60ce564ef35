#pragma once
// Device tokens and the gate in front of every device route.
//
// A device token is a JSON Web Token in compact form, signed with HS256:
//
//   base64url(header) "." base64url(claims) "." base64url(HMAC-SHA-256)
//
// each part base64url without padding. The header is {"typ":"JWT","alg":"HS256"};
// the claims are the compact object {"sub","name","exp","iat"} in that order,
// with `exp` = `iat` + DEVICE_TOKEN_LIFETIME, both whole seconds of the wall
// clock. The HMAC key is the UTF-8 bytes of the stored secret text (its 64 hex
// digits as they are, not decoded). The server keeps no copy of what it
// issued: a token is good while its signature verifies, it is not older than
// its `exp` plus kTokenExpiryLeeway, and its device is still paired.
#include "common/clock.h"
#include "common/lan_defaults.h"
#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::server {

inline constexpr std::chrono::seconds DEVICE_TOKEN_LIFETIME{2'592'000};  // 30 days
inline constexpr std::chrono::seconds kTokenExpiryLeeway{60};

// The longest token a device can present: its "Authorization: Bearer" header
// shares the request head with the request line and the device's other
// headers, for which 4 KiB of the head are kept.
inline constexpr std::size_t kMaxDeviceTokenBytes = kMaxRequestHeadBytes - 4 * 1024;

struct Claims {
  std::string sub;  // the device's id
  std::string name;
  std::int64_t exp;
  std::int64_t iat;
};

// A token for the device, issued now by `clock`'s wall time. Fails with
// "JWT encode error: {}" only when OpenSSL cannot compute the HMAC.
std::expected<std::string, std::string> create_device_token(std::string_view device_id, std::string_view name,
                                                            std::string_view secret, const Clock& clock);

// Whether every token create_device_token makes for a device named `name`
// (its id and times in their longest forms) is at most kMaxDeviceTokenBytes
// long, so that the device can present it. Known before anything is made.
bool device_token_fits(std::string_view name);

// As create_device_token, for callers that have no answer for a broken
// OpenSSL: the process aborts then rather than hand out an unsigned token.
std::string issue_device_token(std::string_view device_id, std::string_view name, std::string_view secret,
                               const Clock& clock);

// The token's claims when, in this order, it has three parts, its header
// names HS256, its signature matches (compared in constant time), its payload
// reads as Claims (any member order, others ignored, none of the four missing
// or repeated, `exp` and `iat` integers from 0) and `exp` is not before now
// minus the leeway. Nothing else is checked. Fails with "JWT validation
// error: {}"; callers only tell success from failure and neither log nor send
// the text.
std::expected<Claims, std::string> verify_device_token(std::string_view token, std::string_view secret,
                                                       const Clock& clock);

// True when the in-memory list holds a device whose id has exactly these
// bytes. Holds the list's lock for the scan only.
bool is_device_paired(const AppState& state, std::string_view device_id);

// The token of an "authorization" header (the first one, name in any case)
// whose value is printable ASCII or tabs and starts with exactly "Bearer ";
// the rest, untrimmed, is the token. None otherwise.
std::optional<std::string_view> bearer_token(const Request& request);

// The id (`sub`) of the device whose good token `request` presents, as
// verify_device_token decides; none without one. Behind the gate, that
// device is also paired.
std::optional<std::string> presenting_device(const AppState& state, const Request& request);

// The gate in front of every device route: nullopt lets the request through;
// else 401 with an empty body. Reads only the header, never the body, and
// writes no log record.
boost::asio::awaitable<std::optional<Response>> require_device_token(const AppState& state,
                                                                     const Request& request);

// require_device_token as the router's gate, keeping `state` alive.
Gate device_token_gate(std::shared_ptr<const AppState> state);

}  // namespace tavolin::server
