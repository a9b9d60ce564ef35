/*
 * Works out the per-user data, configuration and cache folders from environment values, and makes
 * a folder private on request. The *_from_env functions read the settings and pass them to the
 * resolve_* functions, which depend on their arguments alone and touch no disk. ensure_private_dir
 * is the one function here that changes the file system, so a resolved path may not exist until it
 * has been called.
 */
#include "platform/os/paths.h"

#include "app_config.h"
#include "common/os_error.h"
#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace tavolin::platform {
namespace {

// The XDG value wins when it is absolute; otherwise the home folder plus home_suffix is used. With
// XDG_DATA_HOME set to "data" and HOME to "/home/till", the relative value is passed over and the
// result is /home/till/.local/share/<kIdentifier>. xdg_name serves only the error text.
std::expected<std::filesystem::path, std::string> resolve_base(std::string_view xdg_name,
                                                               std::optional<std::string_view> xdg,
                                                               std::optional<std::string_view> home,
                                                               std::string_view home_suffix) {
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / config::kIdentifier;
  }
  if (home && !home->empty()) {
    return std::filesystem::path(*home) / home_suffix / config::kIdentifier;
  }
  return std::unexpected("No home folder known: neither " + std::string(xdg_name) + " nor HOME is set");
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home) {
  return resolve_base("XDG_DATA_HOME", xdg_data_home, home, ".local/share");
}

std::expected<std::filesystem::path, std::string> resolve_app_config_dir(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home) {
  return resolve_base("XDG_CONFIG_HOME", xdg_config_home, home, ".config");
}

std::expected<std::filesystem::path, std::string> resolve_app_cache_dir(
    std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home) {
  return resolve_base("XDG_CACHE_HOME", xdg_cache_home, home, ".cache");
}

std::expected<std::filesystem::path, std::string> app_data_dir_from_env() {
  // Any temporary strings behind the views last until the end of this statement, and the returned
  // path owns its text.
  return resolve_app_data_dir(read_setting(Setting::xdg_data_home), read_setting(Setting::home));
}

std::expected<std::filesystem::path, std::string> app_config_dir_from_env() {
  return resolve_app_config_dir(read_setting(Setting::xdg_config_home), read_setting(Setting::home));
}

std::expected<std::filesystem::path, std::string> app_cache_dir_from_env() {
  return resolve_app_cache_dir(read_setting(Setting::xdg_cache_home), read_setting(Setting::home));
}

std::optional<std::filesystem::path> resolve_local_app_data_dir(
    std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home) {
  if (xdg_cache_home && !xdg_cache_home->empty() && std::filesystem::path(*xdg_cache_home).is_absolute()) {
    // Unlike resolve_base, this adds no kIdentifier: callers get the shared base folder.
    return std::filesystem::path(*xdg_cache_home);
  }
  if (home && !home->empty()) return std::filesystem::path(*home) / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_dir_from_env() {
  return resolve_local_app_data_dir(read_setting(Setting::xdg_cache_home), read_setting(Setting::home));
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // An error from this check counts as "not a directory"; the steps below then meet the cause and
  // report it.
  if (!std::filesystem::is_directory(dir, ec)) {
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (ec) return std::unexpected(os_error_text(ec.value()));
    }
    // Only the last folder is made with mode 0700; its missing parents get the default mode.
    // EEXIST is accepted, so losing a race to another process that creates the same folder is no
    // failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error_text(errno));
    }
  }
  // An existing folder may have been made by hand or by a tool with a wider
  // mode; the files in it (the signing secret among them) stay private only
  // behind a closed folder. Another user's folder is not ours to change.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 as well
  // as 0755.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return {};
}

}  // namespace tavolin::platform
