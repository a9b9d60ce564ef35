#pragma once
// This machine's addresses on the venue's network.
#include <expected>
#include <string>

namespace tavolin::platform {

// The first IPv4 address, in dotted decimal, of the network interface that
// carries the default route. Looked up afresh on every call; fails with a
// text saying what was missing (no default route, no IPv4 address on it).
std::expected<std::string, std::string> local_ipv4();

}  // namespace tavolin::platform
