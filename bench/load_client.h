#pragma once
// What bench/lan_load's groups share to reach the till from outside.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavolin::testing {

// A WebSocket session to the till's event stream on loopback with `token`,
// its handshake answered (101); its descriptor, or -1.
int open_websocket(std::uint16_t port, const std::string& token);

// Resident memory of a process, in MiB; `field` "VmRSS" or "VmHWM" (the peak).
double resident_mib(pid_t pid, std::string_view field = "VmRSS");

}  // namespace tavolin::testing
