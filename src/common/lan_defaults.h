#pragma once
// The LAN server's fixed numbers that more than one layer needs: the
// transport buffers a request body up to the cap and the body reader refuses
// beyond it; the transport reads a request head up to its cap and pairing
// refuses a device name whose token would not fit in one; the start-up, the
// state and the transport share the port.
#include <cstddef>
#include <cstdint>

namespace tavolin {

// Request bodies up to 2 MiB are read; one byte more is refused with 413.
inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;

// The request line and headers together are read up to 64 KiB; a longer
// head is refused with 431. A device's token, which carries its name, must
// fit in it.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// The port the local server tries first.
inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 5300;

}  // namespace tavolin
