#pragma once
// What stands in for the service control manager of the till PC: the state of
// one named service, as the camera host's status panel needs it.
//
// The service to ask is a setting, TAVOLIN_CAMERA_HOST_SERVICE:
//   systemd:<unit>   the unit's load and active state, from systemctl;
//   file:<path>      a status file: absent = not installed, its first line
//                    "running" = running, anything else = installed, not running;
// unset or empty: systemd:TavolinCameraHost.service.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::platform {

enum class ServiceState { missing, running, not_running };

enum class ServiceError {
  manager_unavailable,  // the service manager cannot be reached at all
  cannot_open,          // the service cannot be looked at (e.g. access refused)
  cannot_query,         // its state cannot be read
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Asks anew on every call; blocks for at most a few seconds.
  virtual std::expected<ServiceState, ServiceError> query(std::string_view service) const = 0;
};

// systemctl's view of `<service>`; a service name without a unit suffix gets
// ".service".
std::unique_ptr<ServiceManager> make_systemd_service_manager();
// Reads the status file; the service name is not used.
std::unique_ptr<ServiceManager> make_status_file_service_manager(std::string path);

// The manager and service name the setting names (see above). A setting of
// another form selects nothing: every query then fails as unavailable.
struct ConfiguredService {
  std::unique_ptr<ServiceManager> manager;
  std::string service;
};
ConfiguredService camera_host_service_from_env();
ConfiguredService camera_host_service_from_setting(std::string_view setting);

// The systemd form's reading of `systemctl show -p LoadState -p ActiveState`
// output ("LoadState=loaded\nActiveState=active\n"), kept apart for tests.
std::expected<ServiceState, ServiceError> service_state_from_systemctl(std::string_view output);

}  // namespace tavolin::platform
