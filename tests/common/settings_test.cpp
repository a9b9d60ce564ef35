/*
 * Checks that each listed Setting reads its own environment variable and that an empty variable
 * reads as unset. The cases are rows of a table, and ScopedVariable changes the real process
 * environment for one row at a time, so nothing else may touch the environment meanwhile.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavolin {
namespace {

// Sets a variable for one test and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const char* value) : name_(std::move(name)) {
    // Copied into a string before the change, because setenv or unsetenv may invalidate the
    // pointer from getenv. A null value asks for the variable to be removed.
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedVariable() {
    if (before_) {
      ::setenv(name_.c_str(), before_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty means the variable did not exist, so the destructor removes it instead of leaving an
  // empty one behind.
  std::optional<std::string> before_;
};

TEST(Settings, EachSettingReadsItsOwnVariable) {
  const struct {
    Setting setting;
    const char* name;
  } cases[] = {
      {Setting::log, "TAVOLIN_LOG"},
      {Setting::lan_port, "TAVOLIN_LAN_PORT"},
      {Setting::elevation_launcher, "TAVOLIN_ELEVATION_LAUNCHER"},
      {Setting::camera_host_service, "TAVOLIN_CAMERA_HOST_SERVICE"},
      {Setting::serial_device_dir, "TAVOLIN_SERIAL_DEVICE_DIR"},
      {Setting::statement_time_limit, "TAVOLIN_STATEMENT_TIME_LIMIT_MS"},
      {Setting::write_hold_max_age, "TAVOLIN_WRITE_HOLD_MAX_AGE"},
      {Setting::time_zone, "TZ"},
      {Setting::x11_display, "DISPLAY"},
      {Setting::wayland_display, "WAYLAND_DISPLAY"},
      {Setting::home, "HOME"},
      {Setting::xdg_data_home, "XDG_DATA_HOME"},
      {Setting::xdg_config_home, "XDG_CONFIG_HOME"},
      {Setting::xdg_cache_home, "XDG_CACHE_HOME"},
      {Setting::xdg_runtime_dir, "XDG_RUNTIME_DIR"},
      {Setting::xdg_bin_home, "XDG_BIN_HOME"},
      {Setting::temp_dir, "TMPDIR"},
      {Setting::locale_all, "LC_ALL"},
      {Setting::locale_messages, "LC_MESSAGES"},
      {Setting::lang, "LANG"},
  };
  for (const auto& c : cases) {
    // Ends with each pass, so one row's variable is restored before the next is set, and a setting
    // that reads another row's variable does not find this value.
    ScopedVariable set(c.name, "a value of its own");
    EXPECT_EQ(read_setting(c.setting), "a value of its own") << c.name;
  }
}

TEST(Settings, AnEmptyValueCountsAsUnset) {
  const struct {
    const char* value;
    std::optional<std::string> read;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {" ", " "},
      {"debug", "debug"},
  };
  for (const auto& c : cases) {
    ScopedVariable set("TAVOLIN_LOG", c.value);
    // A null pointer must not be streamed as text, hence the substitute.
    EXPECT_EQ(read_setting(Setting::log), c.read) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tavolin
