/*
 * Asks the service manager once for the service's state and turns either the state or the kind of
 * failure into a fixed text. A missing service is an ordinary answer, not an error.
 */
#include "cctv/host_status.h"

namespace tavolin::cctv {

std::expected<std::string, std::string> camera_host_status(const platform::ServiceManager& manager,
                                                           std::string_view service) {
  using platform::ServiceError;
  using platform::ServiceState;
  auto state = manager.query(service);
  if (!state) {
    switch (state.error()) {
      case ServiceError::manager_unavailable:
        return std::unexpected(std::string("Cannot open Windows service manager"));
      case ServiceError::cannot_open:
        return std::unexpected(std::string("Cannot inspect the camera host service"));
      case ServiceError::cannot_query:
        return std::unexpected(std::string("Cannot read camera host service status"));
    }
  }
  // Reached with a state in hand, since each listed error has returned above; not_running leaves
  // the switch for the shared "stopped".
  switch (*state) {
    case ServiceState::missing: return std::string("missing");
    case ServiceState::running: return std::string("running");
    case ServiceState::not_running: break;
  }
  return std::string("stopped");
}

}  // namespace tavolin::cctv
