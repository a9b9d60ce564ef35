#pragma once
// The access check every call of the page passes before anything runs.
#include "platform/desktop/access.h"
#include "platform/desktop/command.h"

#include <expected>
#include <string>
#include <vector>

namespace tavolin::shell {

// A plug-in command ("plugin:" prefix) is admitted when the checker resolves
// it for the call's window, webview and page, and then carries the grants it
// resolved to. Any other command is the application's own: it is admitted
// only from the application's own pages, with no grants, and is looked up in
// the checker only when the checker says so. A refusal is
// "Command {name} not allowed by ACL", with the name as sent.
std::expected<std::vector<platform::CommandGrant>, std::string> admit_call(
    const platform::AccessChecker& checker, const platform::CommandCall& call);

bool is_plugin_command(std::string_view name);

}  // namespace tavolin::shell
