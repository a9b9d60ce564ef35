/*
 * Routes a plug-in command by its name: the part before the bar picks a table row, the part after
 * it picks the body. SQL commands leave before the table, because their code takes the data folder
 * and answers through the call itself. For the table's commands the reply is given here, at once
 * for a synchronous body and from a coroutine for an asynchronous one. A false return means no
 * reply was sent.
 */
#include "shell/plugin_commands.h"

#include "common/runtime.h"
#include "shell/event_plugin.h"
#include "shell/http_plugin.h"
#include "shell/plugin_call.h"
#include "shell/sql_plugin.h"
#include "shell/system_plugins.h"
#include "shell/window_plugin.h"

#include <boost/asio/awaitable.hpp>

#include <exception>

namespace tavolin::shell {

using platform::CommandCall;
using platform::CommandResult;

namespace {

using boost::asio::awaitable;

// The plug-ins answered by name after the bar. A synchronous body runs on
// the window thread; an asynchronous one on the run time.
using SyncBody = CommandResult (*)(std::string_view command, const PluginCall& call);
using AsyncBody = awaitable<CommandResult> (*)(PluginCall call);

struct PluginRow {
  std::string_view plugin;
  SyncBody sync = nullptr;
  std::string_view async_command = {};  // the one command `async` serves
  AsyncBody async = nullptr;
};

// "fetch_send" is absent because the table's asynchronous entry takes it first; reaching here it
// would be refused as not found.
CommandResult http_sync(std::string_view command, const PluginCall& call) {
  if (command == "fetch") return http_fetch(call);
  if (command == "fetch_read_body") return http_fetch_read_body(call);
  if (command == "fetch_cancel") return http_fetch_cancel(call);
  if (command == "fetch_cancel_body") return http_fetch_cancel_body(call);
  return std::unexpected(command_not_found(command));
}

CommandResult event_sync(std::string_view command, const PluginCall& call) {
  if (command == "listen") return event_listen(call);
  if (command == "unlisten") return event_unlisten(call);
  if (command == "emit") return event_emit(call);
  if (command == "emit_to") return event_emit_to(call);
  return std::unexpected(command_not_found(command));
}

CommandResult shell_sync(std::string_view command, const PluginCall& call) {
  if (command == "open") return shell_open(call);
  return std::unexpected(command_not_found(command));
}

const PluginRow kPlugins[] = {
    {"event", event_sync},
    {"http", http_sync, "fetch_send", http_fetch_send},
    {"os", os_command},
    {"path", path_command},
    {"process", process_command},
    {"shell", shell_sync},
    {"updater", updater_command, "check", updater_check},
    {"webview", webview_command},
    {"window", window_command},
};

// The parameters are taken by value because the coroutine runs detached and outlives the call that
// started it.
awaitable<void> run_plugin(AsyncBody body, PluginCall call, std::function<void(CommandResult)> reply) {
  CommandResult result;
  try {
    result = co_await body(std::move(call));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  // Outside the try, so that a throw from the reply itself cannot lead to a second reply.
  reply(std::move(result));
}

}  // namespace

bool serve_plugin_command(const std::shared_ptr<platform::AppHandle>& app,
                          const platform::AppContext* context, CommandCall call,
                          std::vector<platform::CommandGrant> grants) {
  const std::string& name = call.name;
  if (constexpr std::string_view kSql = "plugin:sql|"; name.starts_with(kSql)) {
    const std::string command = name.substr(kSql.size());
    const auto data_dir =
        app ? app->app_data_dir()
            : std::expected<std::filesystem::path, std::string>(std::unexpected("no application"));
    // An unknown SQL command returns false unanswered, unlike the table's plug-ins, which reply
    // "Command {name} not found".
    return serve_sql_command(command, call, data_dir);
  }
  const auto bar = name.find('|');
  if (bar == std::string::npos) return false;
  // For "plugin:http|fetch" the prefix takes 7 characters and the bar is at 11, so this is the 4
  // characters "http" and the command is "fetch". The name must begin with the prefix, or the
  // offsets are wrong.
  const std::string_view plugin = std::string_view(name).substr(platform::kPluginCommandPrefix.size(),
                                                                bar - platform::kPluginCommandPrefix.size());
  const std::string command = name.substr(bar + 1);
  for (const PluginRow& row : kPlugins) {
    if (row.plugin != plugin) continue;
    // Moving out of the call inside the loop is sound because every path from here returns, so no
    // later row sees the emptied fields.
    PluginCall body_call{app,
                         context,
                         std::move(call.args),
                         std::move(grants),
                         std::move(call.window),
                         std::move(call.webview),
                         std::move(call.repeated_keys)};
    // Tested before the synchronous body, which gets the plug-in's other commands: "check" of the
    // updater goes to the run time, the rest to `updater_command`.
    if (row.async != nullptr && command == row.async_command) {
      spawn_detached(runtime().executor(),
                     run_plugin(row.async, std::move(body_call), std::move(call.reply)));
      // True here means the reply will come later, not that it has been sent.
      return true;
    }
    if (row.sync == nullptr) return false;
    CommandResult result;
    try {
      result = row.sync(command, body_call);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    call.reply(std::move(result));
    return true;
  }
  return false;
}

}  // namespace tavolin::shell
