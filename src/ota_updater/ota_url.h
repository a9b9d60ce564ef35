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
#include <expected>
#include <string>
#include <string_view>

namespace tavolin::ota {

// Success, or "Invalid OTA URL: {}" with the parser's text ("relative URL
// without a base" for a text without a scheme), or "OTA URL not allowed: {}"
// with `url` exactly as given.
std::expected<void, std::string> is_allowed_ota_url(std::string_view url,
                                                    std::string_view release_host);

}  // namespace tavolin::ota
