#pragma once
// The one body reader of the local server. A route that takes a body names
// the kind it expects and gets either the filled value or the refusal it must
// return unchanged, before doing any work of its own:
//
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to buffer the request body: {transport's description}"
//   400 "Failed to parse the request body as JSON: {reader's text}"
//   422 "Failed to deserialize the JSON body into the target type: {reader's text}"
//
// all as text/plain. Only the first JSON value of the body is read; bytes
// after it are never examined. Reader texts carry the location of the member
// or element at fault ("guestCount: invalid type: ...").
#include "server/http.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavolin::server {

// Bodies longer than this are refused with 413; the transport stops buffering
// at one byte more and marks the request `BodyState::too_large`.
inline constexpr std::size_t kMaxBodyBytes = 2'097'152;

// POST /api/pair
struct PairRequest {
  std::string code;
  std::string device_name;
};

// POST /api/auto-pair; without a device name the device is called "Tablet".
struct AutoPairBody {
  std::string code;
  std::optional<std::string> device_name;
};

// POST /api/tabs; keys tableId, guestCount, staffName, posStaffMemberId, notes,
// bookingId, useEventPricing. Only the shape is checked here.
struct CreateTabRequest {
  std::optional<std::string> table_id;
  std::optional<std::int64_t> guest_count;
  std::string staff_name;
  std::optional<std::string> pos_staff_member_id;
  std::optional<std::string> notes;
  std::optional<std::string> booking_id;
  bool use_event_pricing = false;  // absent means false; null is refused
};

// POST /api/tabs/:id/cancel; keys reason, staffId, notifyKitchen.
struct CancelRequest {
  std::string reason;
  std::string staff_id;
  bool notify_kitchen = false;
};

// PUT /api/kds/tickets/:ticket_id/items/:item_id/status
struct UpdateKdsItemStatusRequest {
  std::string status;
};

// POST /api/pos-staff/verify-pin
struct VerifyPinRequest {
  std::string pin;
};

// PUT /api/pos-staff/:id/theme
struct StaffThemeRequest {
  std::string theme;
};

// PUT /api/tabs/:id/guests; key guestCount, null refused.
struct GuestRequest {
  std::int64_t guest_count = 0;
};

// The kinds of body a route may expect: one of the records, a list of texts,
// or a free-form value the route picks apart itself.
template <class T>
concept JsonBody =
    std::is_same_v<T, PairRequest> || std::is_same_v<T, AutoPairBody> ||
    std::is_same_v<T, CreateTabRequest> || std::is_same_v<T, CancelRequest> ||
    std::is_same_v<T, UpdateKdsItemStatusRequest> || std::is_same_v<T, VerifyPinRequest> ||
    std::is_same_v<T, StaffThemeRequest> || std::is_same_v<T, GuestRequest> ||
    std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, Json>;

// Reads the body of `request` as `Body`, or gives the refusal answer. Checks,
// in order: the content type, the buffering outcome and size, the JSON syntax,
// the shape. Shares nothing between calls.
template <JsonBody Body>
std::expected<Body, Response> read_json_body(const Request& request);

inline std::expected<Json, Response> read_json_value(const Request& request) {
  return read_json_body<Json>(request);
}

inline std::expected<std::vector<std::string>, Response> read_string_list(
    const Request& request) {
  return read_json_body<std::vector<std::string>>(request);
}

// Whether a Content-Type value names JSON: printable ASCII (and tabs) only,
// a well-formed media type, type "application", subtype "json" or a "+json"
// suffix, letter case ignored, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace tavolin::server
