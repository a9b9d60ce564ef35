#include "shell/plugin_access.h"

namespace tavolin::shell {

using platform::CommandCall;

bool is_plugin_command(std::string_view name) { return name.starts_with(platform::kPluginCommandPrefix); }

std::expected<std::vector<platform::CommandGrant>, std::string> admit_call(
    const platform::AccessChecker& checker, const CommandCall& call) {
  const platform::CallSender sender{call.window, call.webview, platform::classify_page(call.url)};
  const bool plugin = is_plugin_command(call.name);
  if (!plugin) {
    // The native commands reach the database, the printers and the pairing
    // secrets: a page that is not the application's own never calls them.
    if (!sender.origin.local) return std::unexpected(platform::not_allowed_text(call.name));
    if (!checker.app_commands_subject()) return std::vector<platform::CommandGrant>{};
  }
  auto grants = checker.resolve(call.name, sender);
  if (!grants) return std::unexpected(platform::not_allowed_text(call.name));
  return std::move(*grants);
}

}  // namespace tavolin::shell
