// Fuzz target for the device-token reader and the bearer header: arbitrary
// bytes as a token, as an authorization header, and as the claims of a token
// signed with the right secret (which a forger cannot make, but the claims
// reader must survive anything). A token issued here must verify and give back
// its claims, and must not verify under another secret.
#include "common/base64.h"
#include "common/clock.h"
#include "fuzz/fuzz_support.h"
#include "server/auth.h"
#include "server/http.h"

#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tavolin;
using namespace tavolin::server;
using tavolin::fuzz::valid_utf8;

constexpr std::string_view kSecret = "5f0c1e0d9a2b4c6e8f10325476989abcdeffedcba9876543210f1e2d3c4b5a69";

const ManualClock& fixed_clock() {
  static const ManualClock clock{std::chrono::steady_clock::time_point{},
                                 std::chrono::system_clock::time_point{std::chrono::seconds{1'750'000'000}}};
  return clock;
}

// Signs `header_and_claims` ("base64url.base64url") the way a holder of the
// secret would.
std::string signed_token(std::string token) {
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest, &length);
  token += '.';
  token += base64url_encode(std::span<const std::uint8_t>(digest, length));
  return token;
}

bool printable_or_tab(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the check, so each run pays for one HMAC or two.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Clock& clock = fixed_clock();
  switch (data[0] % 4) {
    case 0:  // a token from the wire
      (void)verify_device_token(text, kSecret, clock);
      break;
    case 1: {  // claims signed with the secret
      const std::string forged =
          signed_token(base64url_encode(std::string_view(R"({"typ":"JWT","alg":"HS256"})")) + "." +
                       base64url_encode(text));
      if (auto claims = verify_device_token(forged, kSecret, clock))
        if (claims->exp < 1'750'000'000 - kTokenExpiryLeeway.count()) std::abort();
      break;
    }
    case 2: {  // the authorization header
      Request request;
      request.headers.emplace_back("Authorization", std::string(text));
      const auto token = bearer_token(request);
      const bool should = text.starts_with("Bearer ") && printable_or_tab(text);
      if (token.has_value() != should) std::abort();
      if (token && *token != text.substr(7)) std::abort();
      break;
    }
    default: {  // any texts as the device's id and name: issued, verified, the same back
      const auto cut = text.find('\0');
      const std::string_view id = text.substr(0, cut);
      const std::string_view name = cut == text.npos ? std::string_view() : text.substr(cut + 1);
      const std::string issued = issue_device_token(id, name, kSecret, clock);
      auto claims = verify_device_token(issued, kSecret, clock);
      if (!claims) std::abort();
      // The writer replaces bytes that are not UTF-8; everything else comes back.
      if (valid_utf8(id) && valid_utf8(name) && (claims->sub != id || claims->name != name)) std::abort();
      if (verify_device_token(issued, "another secret", clock)) std::abort();
      break;
    }
  }
  return 0;
}
