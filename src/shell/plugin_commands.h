#pragma once
// The plug-in commands the shell layer answers itself on this platform.
//
// Each plug-in is in its own file: sql_plugin.h (the page's databases),
// http_plugin.h (fetch within its scope), event_plugin.h, window_plugin.h
// (window and webview), and system_plugins.h (path, os, process, shell open,
// updater check). Their argument refusals read as the native commands' do
// (shell/command_args.h).
#include "platform/desktop/access.h"
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/command.h"

#include <memory>
#include <vector>

namespace tavolin::shell {

// Answers an admitted plug-in command `call` carrying `grants` and returns
// true; returns false without replying for one this layer does not serve.
// Runs on the window thread; `context` is the shell's (null: none).
bool serve_plugin_command(const std::shared_ptr<platform::AppHandle>& app,
                          const platform::AppContext* context, platform::CommandCall call,
                          std::vector<platform::CommandGrant> grants);

}  // namespace tavolin::shell
