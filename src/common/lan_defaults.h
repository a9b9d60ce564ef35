#pragma once
// The LAN server's fixed numbers that more than one layer needs: the
// transport buffers a request body up to the cap and the body reader refuses
// beyond it; the start-up, the state and the transport share the port.
#include <cstddef>
#include <cstdint>

namespace tavolin {

// Request bodies up to 2 MiB are read; one byte more is refused with 413.
inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;

// The port the local server tries first.
inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 5300;

}  // namespace tavolin
