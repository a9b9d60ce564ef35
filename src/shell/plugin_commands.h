#pragma once
// The plug-in commands the shell layer answers itself on this platform.
//
// The SQL plug-in serves its preloaded database, "sqlite:epos.db", on the
// till's own pool:
//   "plugin:sql|load"    {db}                 -> db, as given
//   "plugin:sql|execute" {db, query, values?} -> [rows changed, last row id]
//   "plugin:sql|select"  {db, query, values?} -> [{column: value, ...}, ...]
// Values cross by the rules of common/sql_params.h. Any other db fails with
// "database {db} not loaded"; a missing or mistyped argument with
// "invalid args `{name}` for command `{command}`".
//
// The other plug-ins are in their own files: http_plugin.h (fetch within its
// scope), event_plugin.h, window_plugin.h (window and webview), and
// system_plugins.h (path, os, process, shell open, updater check). Their
// argument refusals read as the native commands' do (shell/command_args.h).
#include "platform/access.h"
#include "platform/app.h"
#include "platform/app_context.h"
#include "platform/command.h"

#include <memory>
#include <vector>

namespace tavolin::shell {

using platform::CommandCall;
using platform::CommandResult;
using platform::CommandValue;
using platform::RawBytes;
using platform::to_command_result;

// Answers an admitted plug-in command `call` carrying `grants` and returns
// true; returns false without replying for one this layer does not serve.
// Runs on the window thread; `context` is the shell's (null: none).
bool serve_plugin_command(const std::shared_ptr<platform::AppHandle>& app, const platform::AppContext* context,
                          CommandCall call, std::vector<platform::CommandGrant> grants);

}  // namespace tavolin::shell
