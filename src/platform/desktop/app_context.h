#pragma once
// The record in which the build-time configuration reaches the shell. The
// shell takes it whole at start and only reads it afterwards; nothing in it
// changes while the program runs.
#include "common/json.h"
#include "platform/desktop/access.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/security_policy.h"
#include "platform/desktop/window_definition.h"
#include "platform/web/semver.h"
#include "platform/web/web_address.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavolin::platform {

struct BuildSettings {
  std::optional<WebAddress> dev_url;  // stored parsed
  std::optional<std::filesystem::path> frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::vector<std::string> features;
  bool remove_unused_commands = false;
};

struct BundleSettings {
  // The programs shipped beside the executable that a page may start, by the
  // exact name it asks for; located relative to the executable's folder.
  std::optional<std::vector<std::string>> external_bin;
  bool active = false;
};

// One JSON value per plug-in name, handed to the plug-in when it is registered.
using PluginSettings = std::unordered_map<std::string, Json>;

struct AppSettings {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;  // names the per-user folders
  std::optional<std::string> main_binary_name;
  std::optional<std::string> schema;
  std::vector<WindowDefinition> windows;  // opened at start, in order
  SecurityPolicy security;
  std::optional<Json> tray_icon;
  bool macos_private_api = false;
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;  // static texts
  std::string_view description;
  std::string_view package_name;
};

// The default icon of a window whose own settings name none: RGBA rows.
struct WindowIcon {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels;  // static or owned
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> rgba() const {
    if (const auto* view = std::get_if<std::span<const std::uint8_t>>(&pixels)) return *view;
    return std::get<std::vector<std::uint8_t>>(pixels);
  }
};

struct AppContext {
  AppSettings settings;
  PackageIdentity package;
  std::optional<std::vector<std::uint8_t>> embedded_buffer;  // absent: the shell gets none
  std::optional<WindowIcon> default_window_icon;
  AccessChecker access;
  std::unique_ptr<AssetSource> assets;
  std::optional<std::span<const std::uint8_t>> embedded_reference;  // absent: the shell gets none
};

}  // namespace tavolin::platform
