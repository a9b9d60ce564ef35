/*
 * Gathers the constants of the configuration into one record for the shell. The steps that can
 * fail, parsing the address and the version and building the access table, each return their error
 * at once. The record itself is declared after them and filled by moving the finished parts in.
 */
#include "context.h"

#include "access_table.h"
#include "permission_catalogue.h"
#include "updater_settings.h"

namespace tavolin::config {

// Filled once by a lambda that is called on the spot, which lets the array be const. The size is
// 32 * 32 * 4 = 4096 bytes, and each step of four writes red, green, blue and alpha of one pixel.
const std::array<std::uint8_t, kWindowIconSide* kWindowIconSide* 4> kWindowIconPixels = [] {
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> pixels{};
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = 0x3b;
    pixels[i + 1] = 0x82;
    pixels[i + 2] = 0xf6;
    pixels[i + 3] = 0xff;
  }
  return pixels;
}();

// The window differs from a definition of its label alone in its title, its
// size and the drop of files, which the till does not take; the full-screen,
// undecorated look is given by set-up once the window exists.
platform::WindowDefinition main_window_definition() {
  platform::WindowDefinition window;
  window.label = std::string(kMainWindowLabel);
  window.url = platform::WindowUrl::app(std::string(kMainWindowUrl));
  window.title = std::string(kMainWindowTitle);
  window.width = kMainWindowWidth;
  window.height = kMainWindowHeight;
  window.drag_drop_enabled = false;
  return window;
}

// No content security policy, no extra headers, no prototype lock: what a page
// may call is decided by the access checker, not here.
platform::SecurityPolicy security_policy() { return {}; }

platform::PluginSettings plugin_settings() {
  platform::PluginSettings plugins;
  plugins.emplace("shell", Json{{"open", true}});
  // The explicit array keeps preload a list even with its single database, and a second one can be
  // added beside it.
  plugins.emplace("sql", Json{{"preload", Json::array({std::string(kPreloadedDatabase)})}});
  Json updater = Json::object();
  updater["endpoints"] = Json::array({std::string(kReleaseManifestUrl)});
  updater["pubkey"] = std::string(kUpdaterPublicKey);
  updater["windows"] = Json{{"installMode", "passive"}};
  plugins.emplace("updater", std::move(updater));
  return plugins;
}

std::expected<platform::AppContext, std::string> build_app_context(AssetTable assets,
                                                                   const ParsedLiterals& literals) {
  platform::AppSettings settings;
  settings.product_name = std::string(kProductName);
  // The text goes in here and its parsed form into the package identity below; both come from the
  // same literal, so the two cannot differ.
  settings.version = std::string(literals.version);
  settings.identifier = std::string(kIdentifier);
  settings.windows.reserve(1);
  settings.windows.push_back(main_window_definition());
  settings.security = security_policy();
  // Parsed before the version, so when both texts are bad the address is the one reported.
  auto dev_url = platform::parse_web_address(literals.dev_url);
  if (!dev_url) {
    return std::unexpected("invalid development address " + std::string(literals.dev_url) + ": " +
                           dev_url.error());
  }
  settings.build.dev_url = std::move(*dev_url);
  settings.build.frontend_dist = std::filesystem::path(kFrontendDist);
  // The list is optional and starts out absent; emplace creates it empty, which the two accesses
  // through the arrow need.
  settings.bundle.external_bin.emplace();
  settings.bundle.external_bin->reserve(1);
  settings.bundle.external_bin->emplace_back(kCardPaymentSidecar);
  settings.plugins = plugin_settings();

  // The context holds its assets through a pointer, so the table moves to the heap. That copies
  // spans and no file data.
  auto boxed_assets = std::make_unique<AssetTable>(std::move(assets));

  auto version = platform::parse_semver(literals.version);
  if (!version)
    return std::unexpected("invalid version " + std::string(literals.version) + ": " + version.error());
  platform::PackageIdentity package{std::string(kProductName), std::move(*version), kAuthors, kDescription,
                                    kPackageName};

  auto catalogue = build_permission_catalogue();
  auto access_table = build_command_access_table();
  // A third way to fail: the message about a window pattern is passed on unchanged.
  if (!access_table) return std::unexpected(access_table.error());

  platform::AppContext context;
  context.settings = std::move(settings);
  context.package = std::move(package);
  // The icon is described by a span over the static pixel array together with its width and
  // height.
  context.default_window_icon = platform::WindowIcon{std::span<const std::uint8_t>(kWindowIconPixels),
                                                     kWindowIconSide, kWindowIconSide};
  context.access = platform::AccessChecker(std::move(catalogue), std::move(*access_table));
  context.assets = std::move(boxed_assets);
  return context;
}

}  // namespace tavolin::config
