#pragma once
// Requests to the venue's camera host: a health probe or one activity event,
// over HTTPS to the paired endpoints in turn.
//
// The host is trusted by its pinned certificate alone: the SHA-256 of its
// end-entity certificate's DER must equal the pairing's pin (either letter
// case). The check runs inside the TLS handshake, so nothing of the request,
// the till key above all, goes to a peer that fails it; the chain, the name
// and the validity period play no part, and the handshake signature still
// makes the host prove it holds the certificate's key. No proxy is used and
// no redirect followed. Every attempt is bounded by CAMERA_HOST_TIMEOUT.
#include "cctv/pairing.h"
#include "common/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::cctv {

inline constexpr std::string_view LOCAL_CAMERA_HOST_ENDPOINT = "127.0.0.1:19443";
inline constexpr std::size_t MAX_CCTV_EVENT_BYTES = 131072;
inline constexpr std::chrono::milliseconds CAMERA_HOST_TIMEOUT{2000};
// The most of a host's answer that is read; a longer one is no answer of a
// camera host.
inline constexpr std::size_t kMaxCameraResponseBytes = 1 << 20;

// The order in which endpoints are tried: the local endpoint on a host till,
// then the remembered endpoint when it is still one of the pairing's, then
// the pairing's own in their order; each text once.
std::vector<std::string> ordered_endpoints(const std::vector<std::string>& endpoints, bool is_host,
                                           std::optional<std::string> remembered,
                                           std::string_view local_endpoint = LOCAL_CAMERA_HOST_ENDPOINT);

// True when SHA-256 of `der` written in hexadecimal equals `pin`, ignoring
// letter case.
bool certificate_matches_pin(std::span<const unsigned char> der, std::string_view pin);

struct CameraRequestOptions {
  std::string local_endpoint = std::string(LOCAL_CAMERA_HOST_ENDPOINT);
  std::chrono::milliseconds timeout = CAMERA_HOST_TIMEOUT;
};

// Loads the pairing from `store` and sends the probe (`event` nothing) or the
// event; answers the host's JSON answer, or one of the fixed error texts
// (none carries an endpoint, the till key or a system message). Remembers the
// endpoint that answered. Blocks for up to `timeout` per endpoint: run it on
// the blocking pool.
std::expected<Json, std::string> camera_request(const PairingStore& store, const std::optional<Json>& event,
                                                const CameraRequestOptions& options = {});

}  // namespace tavolin::cctv
