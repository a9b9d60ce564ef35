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

// The shares of `descriptors` that local clients may hold, taken from what
// the LAN's connection cap leaves the till (a quarter at least): clients of
// the command bridge, one each, a sixteenth of the limit (4 to 64); and
// databases the page loads, three each (the file, its log, its index), a
// sixty-fourth of it (2 to 32). With the limit unknown, the largest.
std::size_t bridge_client_cap(std::optional<std::size_t> descriptors);
std::size_t page_database_cap(std::optional<std::size_t> descriptors);

}  // namespace tavolin::platform
