#pragma once
// Starting the program again in place, as the process plug-in's "restart"
// does on this platform: the running image is replaced by a fresh one of the
// same executable with the same arguments, under the same process id, so a
// service manager or a parent keeps watching the same process and the new
// till finds the single-instance socket free. Every descriptor but the
// standard three is closed on the way, so nothing (the LAN port, the
// database) stays held by the new image.
#include <expected>
#include <string>
#include <vector>

namespace tavolin::platform {

// Returns only on failure, with the OS text.
std::expected<void, std::string> exec_self(const std::vector<std::string>& args);

}  // namespace tavolin::platform
