#pragma once
// One admitted call of a plug-in command as its body sees it.
#include "common/json.h"
#include "platform/desktop/access.h"
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/command.h"

#include <memory>
#include <string>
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

}  // namespace tavolin::shell
