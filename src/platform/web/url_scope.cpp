/*
 * Decides whether a URL may be fetched under a scope grant. The URL is parsed once, then tested
 * against the denied values and after them the allowed ones; a URL that does not parse or matches
 * nothing is refused.
 */
#include "platform/web/url_scope.h"

#include "platform/web/web_address.h"

namespace tavolin::platform {
namespace {

// A pattern that does not compile matches nothing.
bool glob(std::string_view pattern, std::string_view text) {
  auto compiled = LabelPattern::compile(pattern);
  return compiled && compiled->matches(text);
}

bool matches(const Json& value, const WebAddress& url) {
  if (!value.is_object()) return false;
  auto member = value.find("url");
  if (member == value.end() || !member->is_string()) return false;
  const std::string& pattern = member->get_ref<const std::string&>();
  const auto separator = pattern.find("://");
  if (separator == std::string::npos || pattern.substr(0, separator) != url.scheme || !url.host) return false;
  std::string_view authority = std::string_view(pattern).substr(separator + 3);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return !url.port && glob(authority, *url.host);
  return url.port && glob(authority.substr(0, colon), *url.host) &&
         glob(authority.substr(colon + 1), std::to_string(*url.port));
}

}  // namespace

std::expected<void, std::string> check_scoped_url(std::string_view url, const ScopeGrant& scope) {
  auto refused = [url] {
    return std::unexpected("url not allowed on the configured scope: " + std::string(url));
  };
  auto parsed = parse_web_address(url);
  if (!parsed) return refused();
  // Denied values go first, so one match there outweighs any allowed value.
  for (const Json& value : scope.denied)
    if (matches(value, *parsed)) return refused();
  for (const Json& value : scope.allowed)
    if (matches(value, *parsed)) return {};
  return refused();
}

}  // namespace tavolin::platform
