#pragma once
// The process's limit on open descriptors. Idle LAN connections are cheap to
// make, and each holds a descriptor; the till raises its own limit as far as
// the system lets it and sizes its connection cap from what it got.
#include <cstddef>
#include <optional>

namespace tavolin::platform {

// Raises the soft limit on open descriptors to the hard limit (or to the
// kernel's ceiling when the hard limit is unlimited). Gives the soft limit
// in force afterwards, raised or not; none when it cannot be read.
std::optional<std::size_t> raise_open_file_limit();

// The soft limit in force; none when it cannot be read or is unlimited.
std::optional<std::size_t> open_file_limit();

}  // namespace tavolin::platform
