#pragma once
// Whether the camera host's service is installed and running, as the CCTV
// status panel shows it. Nothing is cached: every call asks anew.
#include "platform/os/service_manager.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavolin::cctv {

inline constexpr std::string_view kCameraHostService = "TavolinCameraHost";

// "missing", "running" or "stopped" (installed in any other state); or one of
// "Cannot open Windows service manager", "Cannot inspect the camera host
// service", "Cannot read camera host service status". The texts are fixed:
// the interface shows the answer as it comes. Blocks briefly.
std::expected<std::string, std::string> camera_host_status(const platform::ServiceManager& manager,
                                                           std::string_view service = kCameraHostService);

}  // namespace tavolin::cctv
