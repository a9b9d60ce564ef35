/*
 * Builds the JSON error answer and holds the text and discount checks that routes apply to their
 * input. The text helpers find character starts in UTF-8 bytes: counting goes through every byte,
 * while trimming decodes only from the two ends inward. The length rule is written once, as text,
 * and its Response form wraps that text in a 400.
 */
#include "server/route_answers.h"

#include <cmath>

namespace tavolin::server {

Response json_error(unsigned status, std::string_view text) {
  OrderedJson body;
  body["error"] = std::string(text);
  body["message"] = std::string(text);
  return Response::json(status, body);
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The scalar value of the sequence `text[begin, end)`.
char32_t decode(std::string_view text, std::size_t begin, std::size_t end) {
  const auto lead = static_cast<unsigned char>(text[begin]);
  const std::size_t length = end - begin;
  // The lead byte's length bits are masked off, then each following byte adds six bits: E2 80 89
  // starts as 2, becomes 0x80, then 0x2009, which counts as white space.
  char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
  for (std::size_t i = begin + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return c;
}

}  // namespace

std::size_t text_length(std::string_view text) {
  std::size_t code_points = 0;
  for (const char c : text)
    if (!is_continuation(c)) ++code_points;
  return code_points;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin + 1;
    while (next < text.size() && is_continuation(text[next])) ++next;
    if (!is_white_space(decode(text, begin, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, so a multi-byte space is removed whole.
    // Text of spaces alone never gets here, because begin has already reached the end.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_white_space(decode(text, start, end))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> max_length_text(std::string_view value, std::string_view field, std::size_t max) {
  if (text_length(value) <= max) return std::nullopt;
  return std::string(field) + " must not exceed " + std::to_string(max) + " characters";
}

std::optional<Response> check_max_length(std::string_view value, std::string_view field, std::size_t max) {
  auto text = max_length_text(value, field, max);
  if (!text) return std::nullopt;
  return json_error(400, *text);
}

bool is_valid_discount_type(std::string_view type) {
  return type == "None" || type == "Fixed" || type == "Percentage";
}

std::optional<std::string> check_tablet_discount(const Discount& current, const Discount& requested) {
  // Value 0 clears whatever the type, so "Percentage" with 0 passes. Keeping 10 as 10.00005 passes
  // too, but going from 10 to 10.5 is refused.
  const bool clears = requested.type == "None" || requested.value == 0;
  const bool keeps = requested.type == current.type && std::abs(requested.value - current.value) < 0.0001;
  if (keeps || clears) return std::nullopt;
  return "Invalid: apply discounts at the till";
}

}  // namespace tavolin::server
