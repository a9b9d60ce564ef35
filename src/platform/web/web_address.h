#pragma once
// Absolute web addresses as the shell reads them from its settings and from
// window definitions: "scheme:" followed by the rest, with an authority
// ("//host[:port]") required for "http" and "https". Scheme and host are
// lower-cased; "http" and "https" get the path "/" when none is given and lose
// their default port. Nothing else is normalised.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

struct WebAddress {
  std::string scheme;
  std::optional<std::string> host;  // absent without an authority ("mailto:x")
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The address written back, e.g. "http://localhost:1420/".
  std::string text() const;
  bool operator==(const WebAddress&) const = default;
};

// Fails with a plain reason ("relative URL without a base", "invalid port
// number", "empty host", ...) when `text` is not an absolute address.
std::expected<WebAddress, std::string> parse_web_address(std::string_view text);

}  // namespace tavolin::platform
