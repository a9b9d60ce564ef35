#pragma once
// The settings the till takes from its environment, each read through here
// and nowhere else (README's Settings section says what each does). One rule
// holds for all of them: a variable set to the empty text counts as unset, so
// `TAVOLIN_LOG=` logs at the default level as an unset TAVOLIN_LOG does.
// CUPS_SERVER is read by the CUPS client library itself, not here.
#include <optional>
#include <string>

namespace tavolin {

enum class Setting {
  log,                   // TAVOLIN_LOG
  lan_port,              // TAVOLIN_LAN_PORT
  elevation_launcher,    // TAVOLIN_ELEVATION_LAUNCHER
  camera_host_service,   // TAVOLIN_CAMERA_HOST_SERVICE
  serial_device_dir,     // TAVOLIN_SERIAL_DEVICE_DIR
  statement_time_limit,  // TAVOLIN_STATEMENT_TIME_LIMIT_MS
  write_hold_max_age,    // TAVOLIN_WRITE_HOLD_MAX_AGE
  time_zone,             // TZ
  x11_display,           // DISPLAY
  wayland_display,       // WAYLAND_DISPLAY
  home,                  // HOME
  xdg_data_home,         // XDG_DATA_HOME
  xdg_config_home,       // XDG_CONFIG_HOME
  xdg_cache_home,        // XDG_CACHE_HOME
  xdg_runtime_dir,       // XDG_RUNTIME_DIR
  xdg_bin_home,          // XDG_BIN_HOME
  temp_dir,              // TMPDIR
  locale_all,            // LC_ALL
  locale_messages,       // LC_MESSAGES
  lang,                  // LANG
};

// The value of `setting` as the environment holds it now; none when the
// variable is unset or empty.
std::optional<std::string> read_setting(Setting setting);

}  // namespace tavolin
