/*
 * Builds JSON error answers and checks field lengths and discounts. The length and discount checks
 * answer nullopt when the value is acceptable, otherwise a text, or a finished 400 response from
 * `check_max_length`.
 */
#include "server/answers.h"

#include <cmath>

namespace tavolin::server {

Response json_error(unsigned status, std::string_view text) {
  OrderedJson body;
  body["error"] = std::string(text);
  body["message"] = std::string(text);
  return Response::json(status, body);
}

std::optional<std::string> max_length_text(std::string_view value, std::string_view field,
                                           std::size_t max) {
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is two bytes, C3 A9,
  // but counts once.
  std::size_t code_points = 0;
  for (const char c : value)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++code_points;
  if (code_points <= max) return std::nullopt;
  return std::string(field) + " must not exceed " + std::to_string(max) + " characters";
}

std::optional<Response> check_max_length(std::string_view value, std::string_view field,
                                         std::size_t max) {
  auto text = max_length_text(value, field, max);
  if (!text) return std::nullopt;
  return json_error(400, *text);
}

bool is_valid_discount_type(std::string_view type) {
  return type == "None" || type == "Fixed" || type == "Percentage";
}

std::optional<std::string> check_tablet_discount(const Discount& current,
                                                 const Discount& requested) {
  // A value of 0 clears the discount whatever its type. Otherwise type and value must match the
  // current ones: 10.00005 against 10 still passes, 10.01 is refused.
  const bool clears = requested.type == "None" || requested.value == 0;
  const bool keeps =
      requested.type == current.type && std::abs(requested.value - current.value) < 0.0001;
  if (keeps || clears) return std::nullopt;
  return "Invalid: apply discounts at the till";
}

}  // namespace tavolin::server
