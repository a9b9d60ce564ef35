/*
 * Cuts the query at '&' into pairs, decodes their keys and collects the values of the matching
 * ones; the single-field reader counts what was collected to tell absent, given and repeated
 * apart.
 */
#include "server/query_fields.h"

namespace tavolin::server {

std::vector<std::string> query_values(const Request& request, std::string_view key) {
  std::vector<std::string> values;
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Without '=' eq is npos, so substr takes the whole pair as the key. Decoding comes after the
    // split, so an encoded '&' or '=' stays inside its key or value.
    if (percent_decode(pair.substr(0, eq), true) != key) continue;
    values.push_back(eq == std::string_view::npos ? std::string()
                                                  : percent_decode(pair.substr(eq + 1), true));
  }
  return values;
}

std::expected<std::optional<std::string>, Response> read_query_field(const Request& request,
                                                                     std::string_view key) {
  auto values = query_values(request, key);
  if (values.size() > 1) {
    return std::unexpected(Response::text(
        400, "Failed to deserialize query string: duplicate field `" + std::string(key) + "`"));
  }
  if (values.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(values.front()));
}

}  // namespace tavolin::server
