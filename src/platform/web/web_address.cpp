/*
 * Splits an absolute URL into its parts and puts them together again. `parse_web_address` cuts the
 * scheme from the front, then the fragment and the query from the back, and reads the authority
 * and path from what is left. Host case and default ports are evened out on the way, so addresses
 * that differ just in these compare equal.
 */
#include "platform/web/web_address.h"

#include "common/ascii.h"

#include <algorithm>

namespace tavolin::platform {
namespace {

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// The parameter is unsigned so that bytes from 0x80 up pass; as signed values they would be
// negative and count as control characters.
bool has_control_or_space(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string WebAddress::text() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//" + *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<WebAddress, std::string> parse_web_address(std::string_view text) {
  const auto colon = text.find(':');
  // Any valid scheme is enough: "localhost:1420" is read as scheme "localhost" with path "1420".
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  if (has_control_or_space(text)) return std::unexpected(std::string("invalid character in URL"));

  WebAddress address;
  address.scheme = to_ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut before the query because it may hold a "?" of its own: "#a?b" is all
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    address.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    address.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) {
      return std::unexpected(std::string("credentials in URL are not accepted"));
    }
    std::string_view host = authority;
    // A colon with "]" after it lies inside a bracketed IPv6 address: "[::1]" has no port,
    // "[::1]:8080" has 8080.
    if (auto port_colon = authority.rfind(':');
        port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
      host = authority.substr(0, port_colon);
      std::string_view digits = authority.substr(port_colon + 1);
      if (!digits.empty()) {
        // At most five digits reach `stoul`, so it cannot throw; 99999 passes here and is refused
        // by the range check below.
        if (digits.size() > 5 || !std::ranges::all_of(digits, is_ascii_digit)) {
          return std::unexpected(std::string("invalid port number"));
        }
        unsigned long port = std::stoul(std::string(digits));
        if (port > 65535) return std::unexpected(std::string("invalid port number"));
        address.port = static_cast<std::uint16_t>(port);
      }
    }
    if (host.empty() && is_special(address.scheme)) return std::unexpected(std::string("empty host"));
    address.host = to_ascii_lower(host);
    // A scheme without a default port yields `nullopt`, which is unequal to a given port, so that
    // port stays.
    if (address.port && address.port == default_port(address.scheme)) address.port.reset();
  } else if (is_special(address.scheme)) {
    return std::unexpected(std::string("empty host"));
  }

  address.path = std::string(rest);
  if (address.path.empty() && is_special(address.scheme)) address.path = "/";
  return address;
}

}  // namespace tavolin::platform
