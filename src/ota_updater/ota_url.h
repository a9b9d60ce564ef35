#pragma once
// Which addresses the web-bundle commands may fetch.
//
// Allowed are exactly: https to the release host; http or https to
// "localhost"; http or https to an IPv4 address in 10.0.0.0/8, 127.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16, in any spelling the URL Standard reads as
// IPv4 ("2130706433", "0x7f.1"). Port, user, path, query and fragment are not
// looked at; host names are compared exactly after lower-casing. IPv6 literals,
// other names and every other scheme are refused.
//
// The address is read the way the URL Standard reads it, and it must read the
// same way to libcurl, which makes the request: an address the two readers see
// with different hosts (a backslash before an "@", for one) is refused, so the
// host that was checked is always the host that is asked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::ota {

// Success, or "Invalid OTA URL: {}" with the parser's text ("relative URL
// without a base" for a text without a scheme), or "OTA URL not allowed: {}"
// with `url` exactly as given.
std::expected<void, std::string> is_allowed_ota_url(std::string_view url, std::string_view release_host);

// An absolute URL as the URL Standard reads it, as far as the till's address
// rules look at it. Hosts of the special schemes (http, https, ws, wss, ftp)
// are read in full: a name lower-cased and percent-decoded, an IPv4 address
// in its four-octet form, an IPv6 literal checked and kept in its brackets. A
// name with non-ASCII characters is kept lower-cased without international
// processing, so it never equals an ASCII name. Other schemes are read no
// further than their scheme.
struct UrlReading {
  std::string scheme;                 // lower-cased
  std::string username;               // as written
  std::string password;               // as written; empty is no password
  std::optional<std::string> host;    // for the special schemes
  std::optional<std::uint16_t> port;  // an explicit port other than the scheme's own
  bool has_fragment = false;          // a "#", even with nothing behind it
};

// The reading, or the parser's reason ("relative URL without a base",
// "empty host", "invalid port number", ...).
std::expected<UrlReading, std::string> read_url(std::string_view url);

// True when libcurl, which makes the request, reads the same scheme, host and
// port from `url` as `reading` holds.
bool curl_reads_alike(std::string_view url, const UrlReading& reading);

}  // namespace tavolin::ota
