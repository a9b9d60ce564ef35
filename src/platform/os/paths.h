#pragma once
// Where the per-user folders of the till are on Linux. The application data
// folder stands in for the roaming application data folder of the till PC:
// $XDG_DATA_HOME/<identifier>, or $HOME/.local/share/<identifier> when
// XDG_DATA_HOME is unset, empty or relative (the XDG rule). The configuration
// folder, which holds the registry stand-in, follows XDG_CONFIG_HOME and
// $HOME/.config the same way, and the cache folder, which stands in for the
// local (not roaming) application data folder, XDG_CACHE_HOME and
// $HOME/.cache.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::platform {

// Pure forms, given the variables' values (nullopt = unset).
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home);
std::expected<std::filesystem::path, std::string> resolve_app_config_dir(
    std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home);
std::expected<std::filesystem::path, std::string> resolve_app_cache_dir(
    std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home);

// The same, read from this process's environment. Nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir_from_env();
std::expected<std::filesystem::path, std::string> app_config_dir_from_env();
std::expected<std::filesystem::path, std::string> app_cache_dir_from_env();

// The local application data folder itself, which folders of the maker's
// own live under ("Tavolin/cctv"): $XDG_CACHE_HOME, or $HOME/.cache by the
// XDG rule; nullopt when neither gives one.
std::optional<std::filesystem::path> resolve_local_app_data_dir(
    std::optional<std::string_view> xdg_cache_home, std::optional<std::string_view> home);
std::optional<std::filesystem::path> local_app_data_dir_from_env();

// Creates `dir` and any missing parents and leaves the folder itself with
// mode 0700, because it holds the till's database and its command socket: an
// existing folder of this user with another mode is narrowed to 0700 (one of
// another user is left as it is). Fails with the OS text of the first failing
// step.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tavolin::platform
