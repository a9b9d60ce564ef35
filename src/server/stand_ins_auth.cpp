// Link stand-ins for the device-token module until it lands: tokens are not
// signed here, only tied to the secret so that a token of another server is
// refused. The gate and the pairing check behave as the real ones.
#include "server/auth.h"
#include "server/routes/devices.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>

namespace tavolin::server {
namespace {

// Thirty days, 2,592,000 seconds.
constexpr std::int64_t kLifetimeSeconds = 30 * 24 * 3600;

// Issuing and verifying both call this, so the format of the joined text must stay the same for
// the two.
std::string seal(std::string_view secret, std::string_view body) {
  return fmt::format("{:x}", std::hash<std::string>{}(fmt::format("{}|{}", secret, body)));
}

std::int64_t unix_now(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
      .count();
}

}  // namespace

// Token layout is id.issued.expiry.seal. Device "d1" at second 1000 gets the body
// "d1.1000.2593000", followed by a dot and the seal in hex.
std::string issue_device_token(std::string_view device_id, std::string_view name,
                               std::string_view secret, const Clock& clock) {
  const std::int64_t now = unix_now(clock);
  // The name is left out: it may hold the separator.
  (void)name;
  const std::string body = fmt::format("{}.{}.{}", device_id, now, now + kLifetimeSeconds);
  return body + "." + seal(secret, body);
}

std::expected<Claims, std::string> verify_device_token(std::string_view token,
                                                       std::string_view secret,
                                                       const Clock& clock) {
  // The fields are split off from the right, so a device id that contains dots still comes back
  // whole.
  const auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
  const std::string_view body = token.substr(0, last);
  // The seal is compared before the body is taken apart, so a token made with another secret ends
  // here.
  if (seal(secret, body) != token.substr(last + 1))
    return std::unexpected(std::string("InvalidSignature"));
  const auto exp_dot = body.rfind('.');
  const auto iat_dot = body.rfind('.', exp_dot - 1);
  // Also covers a body such as ".5": exp_dot is 0, the second search wraps round to the whole text
  // and finds 0 again, and the empty id is refused.
  if (exp_dot == std::string_view::npos || iat_dot == std::string_view::npos || iat_dot == 0)
    return std::unexpected(std::string("InvalidToken"));
  // The second field stays empty because the token doesn't carry the name.
  Claims claims{std::string(body.substr(0, iat_dot)), "", 0, 0};
  const std::string_view iat = body.substr(iat_dot + 1, exp_dot - iat_dot - 1);
  const std::string_view exp = body.substr(exp_dot + 1);
  std::from_chars(iat.data(), iat.data() + iat.size(), claims.iat);
  // A number that can't be read leaves the 0 set above, which the expiry check then treats as long
  // past.
  std::from_chars(exp.data(), exp.data() + exp.size(), claims.exp);
  // The comparison is strict, so a token is still accepted during the very second it expires.
  if (claims.exp < unix_now(clock)) return std::unexpected(std::string("ExpiredSignature"));
  return claims;
}

// Takes the list's mutex itself, so a caller must not already hold it.
bool is_device_paired(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.paired_devices->mutex);
  for (const auto& device : state.paired_devices->devices)
    if (device.id == id) return true;
  return false;
}

namespace {

bool admits(const AppState& state, const Request& request) {
  const auto header = request.header("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return false;
  // Accepts only tab and printable ASCII, 0x20 to 0x7e. The cast keeps bytes above 0x7f from
  // turning negative where char is signed.
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != 0x09 && (byte < 0x20 || byte > 0x7e)) return false;
  }
  auto claims = verify_device_token(header->substr(kScheme.size()), state.jwt_secret, *state.clock);
  // A valid token is not enough: the device must still be in the list, so removing it there shuts
  // it out before its token expires.
  return claims && is_device_paired(state, claims->sub);
}

}  // namespace

boost::asio::awaitable<std::optional<Response>> require_device_token(const AppState& state,
                                                                     const Request& request) {
  // An empty optional lets the request continue; otherwise the caller gets a 401 without a body.
  std::optional<Response> refusal;
  if (!admits(state, request)) refusal = Response::empty(401);
  co_return refusal;
}

// Adds no routes to the router.
void register_device_routes(Router&, std::shared_ptr<const AppState>) {}

}  // namespace tavolin::server
