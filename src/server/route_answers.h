#pragma once
// Answers and checks shared by the routes of the local server.
//
// The error answer a route gives when it refuses a request itself is a JSON
// object with exactly `error` then `message`, both holding the same text:
// the tablet's pairing flow shows `error`, its general API client `message`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace tavolin::server {

// The route error answer: `status`, content type "application/json" and the
// compact body {"error":text,"message":text}. Cannot fail.
Response json_error(unsigned status, std::string_view text);

// The number of Unicode scalar values of UTF-8 `text` (each byte that does
// not continue a sequence counts one).
std::size_t text_length(std::string_view text);

// `text` without the Unicode White_Space characters at both ends. `text` is
// UTF-8 (the JSON reader has checked it).
std::string_view trim_white_space(std::string_view text);

// Nothing when `value` holds at most `max` Unicode code points (no trimming);
// otherwise the 400 answer "{field} must not exceed {max} characters", which
// the caller returns unchanged.
std::optional<Response> check_max_length(std::string_view value, std::string_view field, std::size_t max);
// The same rule giving the text alone, for checks whose refusal is mapped
// elsewhere.
std::optional<std::string> max_length_text(std::string_view value, std::string_view field, std::size_t max);

struct Discount {
  std::string type;  // "None", "Fixed" or "Percentage"
  double value = 0;
};

// Whether `type` is one of the three discount kinds, byte for byte:
// "None", "Fixed" or "Percentage".
bool is_valid_discount_type(std::string_view type);

// A paired device may keep or clear the discount the till set, never set a new
// one. Nothing when `requested` keeps `current` (same type, values within
// 0.0001) or clears it (type exactly "None", or value 0); otherwise the
// refusal "Invalid: apply discounts at the till".
std::optional<std::string> check_tablet_discount(const Discount& current, const Discount& requested);

}  // namespace tavolin::server
