/*
 * Gives route handlers their header access, percent-decoding and ready-made answers. Requests and
 * responses share one linear, case-blind lookup, and set_header matches names the same way, so a
 * value set is the value a later lookup finds.
 */
#include "server/http.h"

#include "common/ascii.h"

#include <algorithm>
#include <utility>

namespace tavolin::server {
namespace {

// The view points into the stored value, so it must not outlive the headers or a change to them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals_ascii(key, name)) return std::string_view(value);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and 3 < 3 fails, so it is
    // copied literally, as is "%zz".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Pushed directly, so "%2B" gives 2 * 16 + 11 = 43, a real '+', even where a bare plus
        // becomes a blank.
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skipping both digits means output is not decoded again: "%2541" ends as "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (iequals_ascii(key, name)) {
      // The stored name keeps its spelling and place; later duplicates stay untouched.
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

// The braces fill status, headers, body, upgrade and holder by position, so reordering those
// fields affects each builder here.
Response Response::empty(unsigned status) { return Response{status, {}, {}, {}, {}}; }

Response Response::text(unsigned status, std::string body) {
  return Response{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), {}, {}};
}

Response Response::json(unsigned status, const Json& body) {
  return Response{status, {{"content-type", "application/json"}}, write_json(body), {}, {}};
}

Response Response::json(unsigned status, const OrderedJson& body) {
  return Response{status, {{"content-type", "application/json"}}, write_json(body), {}, {}};
}

Response Response::json_text(unsigned status, std::string body) {
  return Response{status, {{"content-type", "application/json"}}, std::move(body), {}, {}};
}

}  // namespace tavolin::server
