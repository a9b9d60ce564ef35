#pragma once
// One admitted call of a plug-in command as its body sees it.
#include "common/json.h"
#include "platform/desktop/access.h"
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/command.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::shell {

struct PluginCall {
  std::shared_ptr<platform::AppHandle> app;
  const platform::AppContext* context = nullptr;  // null only in a shell without one
  Json args;
  std::vector<platform::CommandGrant> grants;  // what admitted the call, in table order
  std::string window;                          // the sending page's window and webview
  std::string webview;
  // Keys the call's own text gave twice inside an argument's object, which
  // `args` no longer shows (platform::CommandCall::repeated_keys).
  std::vector<platform::RepeatedKey> repeated_keys;
};

// The refusal of a command that a plug-in does not have.
inline std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

}  // namespace tavolin::shell
