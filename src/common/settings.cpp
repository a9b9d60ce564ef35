/*
 * Maps a setting to its environment variable's name and looks that up afresh on each call, caching
 * nothing, so a changed environment shows at the next read.
 */
#include "common/settings.h"

#include <cstdlib>

namespace tavolin {
namespace {

const char* variable_of(Setting setting) {
  // No default case, so a compiler that checks enum switches can warn when a new Setting lacks its
  // name here.
  switch (setting) {
    case Setting::log: return "TAVOLIN_LOG";
    case Setting::lan_port: return "TAVOLIN_LAN_PORT";
    case Setting::elevation_launcher: return "TAVOLIN_ELEVATION_LAUNCHER";
    case Setting::camera_host_service: return "TAVOLIN_CAMERA_HOST_SERVICE";
    case Setting::serial_device_dir: return "TAVOLIN_SERIAL_DEVICE_DIR";
    case Setting::statement_time_limit: return "TAVOLIN_STATEMENT_TIME_LIMIT_MS";
    case Setting::write_hold_max_age: return "TAVOLIN_WRITE_HOLD_MAX_AGE";
    case Setting::time_zone: return "TZ";
    case Setting::x11_display: return "DISPLAY";
    case Setting::wayland_display: return "WAYLAND_DISPLAY";
    case Setting::home: return "HOME";
    case Setting::xdg_data_home: return "XDG_DATA_HOME";
    case Setting::xdg_config_home: return "XDG_CONFIG_HOME";
    case Setting::xdg_cache_home: return "XDG_CACHE_HOME";
    case Setting::xdg_runtime_dir: return "XDG_RUNTIME_DIR";
    case Setting::xdg_bin_home: return "XDG_BIN_HOME";
    case Setting::temp_dir: return "TMPDIR";
    case Setting::locale_all: return "LC_ALL";
    case Setting::locale_messages: return "LC_MESSAGES";
    case Setting::lang: return "LANG";
  }
  // Reached only when no case matches; it must not be null, which getenv does not accept.
  return "";
}

}  // namespace

std::optional<std::string> read_setting(Setting setting) {
  const char* value = std::getenv(variable_of(setting));
  // Null is tested first, since dereferencing it would be undefined.
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied because a later setenv or putenv may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace tavolin
