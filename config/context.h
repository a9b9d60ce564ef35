#pragma once
// The application context: the whole build-time configuration as one record
// for the shell, made once at start by `build_app_context`.
#include "app_config.h"
#include "asset_table.h"
#include "platform/desktop/app_context.h"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavolin::config {

// The default window icon: 32 x 32 pixels of RGBA, every one #3B82F6 opaque.
inline constexpr std::uint32_t kWindowIconSide = 32;
extern const std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> kWindowIconPixels;

// The texts that are parsed while the context is built. Only tests give other
// values, to see a build that fails.
struct ParsedLiterals {
  std::string_view version = kVersion;
  std::string_view dev_url = kDevUrl;
};

// Builds the record from the literal values of config/: settings, then the
// assets (moved into a block of their own), the package identity, the access
// checker, the icon. Fails, without a partial record, with "invalid version
// {text}: {reason}" or "invalid development address {text}: {reason}".
std::expected<platform::AppContext, std::string> build_app_context(AssetTable assets,
                                                                   const ParsedLiterals& literals = {});

// Pieces of the record, as `build_app_context` puts them in.
platform::WindowDefinition main_window_definition();
platform::SecurityPolicy security_policy();
platform::PluginSettings plugin_settings();

}  // namespace tavolin::config
