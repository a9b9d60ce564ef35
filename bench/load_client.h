#pragma once
// What bench/lan_load's groups share to reach the till from outside.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::testing {

// A WebSocket session to the till's event stream on loopback with `token`,
// its handshake answered (101); its descriptor, or -1.
int open_websocket(std::uint16_t port, const std::string& token);

// Hands each whole frame at the front of `data`, as the server sends them
// (unmasked), to `frame(first_byte, payload)` and drops it; the bytes of a
// frame not yet whole stay for the next read.
template <class Frame>
void take_frames(std::string& data, Frame&& frame) {
  std::size_t at = 0;
  while (data.size() - at >= 2) {
    std::uint64_t length = static_cast<unsigned char>(data[at + 1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      header = length == 126 ? 4 : 10;
      if (data.size() - at < header) break;
      length = 0;
      for (std::size_t i = 2; i < header; ++i)
        length = length << 8 | static_cast<unsigned char>(data[at + i]);
    }
    if (data.size() - at < header + length) break;
    frame(static_cast<unsigned char>(data[at]), std::string_view(data.data() + at + header, length));
    at += header + length;
  }
  data.erase(0, at);
}

// Closed-loop HTTP load: `connections` connections to the till on loopback,
// each on a thread of its own, sending `request` (a whole HTTP/1.1 request
// with its body) again as soon as the answer to the last one is in, for
// `seconds`. Each latency is from the request's write to the end of its
// answer, read by Content-Length, on a monotonic clock.
//
// wrk's own latencies cannot carry a tail figure for the POST rows: on this
// workload they add up to 2 to 15 times the time its connections had
// (Little's law: a closed loop of n connections holds n requests at most),
// while its own system calls, traced, show the write-to-read times this
// client measures. `in_flight` is the same check on this client's figures,
// which must come to `connections` or less.
struct LatencyRun {
  double rate = 0;  // answers a second
  double p99_ms = 0;
  double in_flight = 0;  // the latencies' sum over the run's length
};
LatencyRun run_closed_loop(std::uint16_t port, int connections, int seconds, const std::string& request);
// The same with one connection for each of `requests`, each sending its own
// (a device keeps only a few kept connections, so many connections stand
// for many devices).
LatencyRun run_closed_loop(std::uint16_t port, const std::vector<std::string>& requests, int seconds);

// Resident memory of a process, in MiB; `field` "VmRSS" or "VmHWM" (the peak).
double resident_mib(pid_t pid, std::string_view field = "VmRSS");

}  // namespace tavolin::testing
