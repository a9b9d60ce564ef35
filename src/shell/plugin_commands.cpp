#include "shell/plugin_commands.h"

#include "app_config.h"
#include "common/db.h"
#include "common/runtime.h"
#include "common/sql_params.h"
#include "shell/event_plugin.h"
#include "shell/http_plugin.h"
#include "shell/plugin_call.h"
#include "shell/system_plugins.h"
#include "shell/window_plugin.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <exception>

namespace tavolin::shell {
namespace {

using boost::asio::awaitable;

struct SqlArgs {
  std::string db;
  std::string query;
  std::vector<Json> values;
};

std::string invalid_arg(std::string_view name, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`", name, command);
}

std::expected<std::string, std::string> loaded_db(const Json& args, std::string_view command) {
  auto db = args.find("db");
  if (db == args.end() || !db->is_string()) return std::unexpected(invalid_arg("db", command));
  std::string name = db->get<std::string>();
  if (name != config::kPreloadedDatabase) return std::unexpected(fmt::format("database {} not loaded", name));
  return name;
}

std::expected<SqlArgs, std::string> sql_args(const Json& args, std::string_view command) {
  auto db = loaded_db(args, command);
  if (!db) return std::unexpected(std::move(db.error()));
  auto query = args.find("query");
  if (query == args.end() || !query->is_string()) return std::unexpected(invalid_arg("query", command));
  SqlArgs out{std::move(*db), query->get<std::string>(), {}};
  if (auto values = args.find("values"); values != args.end() && !values->is_null()) {
    if (!values->is_array()) return std::unexpected(invalid_arg("values", command));
    out.values = values->get<std::vector<Json>>();
  }
  return out;
}

// g++ 12 destroys temporaries inside a co_await expression wrongly, so every
// awaited job is a named variable.
awaitable<CommandResult> sql_call(bool select, Json args) {
  auto decoded = sql_args(args, select ? "select" : "execute");
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto job = [select, sql = std::move(*decoded)](Connection& conn) -> std::expected<Json, std::string> {
    if (select) return select_json_rows(conn, sql.query, sql.values);
    auto changed = execute_json_statement(conn, sql.query, sql.values);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return Json::array({*changed, conn.last_insert_rowid()});
  };
  auto result = co_await with_connection(std::move(job));
  co_return to_command_result(std::move(result));
}

awaitable<void> run_sql(bool select, Json args, std::function<void(CommandResult)> reply) {
  CommandResult result;
  try {
    result = co_await sql_call(select, std::move(args));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  reply(std::move(result));
}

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

CommandResult http_sync(std::string_view command, const PluginCall& call) {
  if (command == "fetch") return http_fetch(call);
  if (command == "fetch_read_body") return http_fetch_read_body(call);
  if (command == "fetch_cancel") return http_fetch_cancel(call);
  if (command == "fetch_cancel_body") return http_fetch_cancel_body(call);
  return std::unexpected(fmt::format("Command {} not found", command));
}

CommandResult event_sync(std::string_view command, const PluginCall& call) {
  if (command == "listen") return event_listen(call);
  if (command == "unlisten") return event_unlisten(call);
  if (command == "emit") return event_emit(call);
  if (command == "emit_to") return event_emit_to(call);
  return std::unexpected(fmt::format("Command {} not found", command));
}

CommandResult shell_sync(std::string_view command, const PluginCall& call) {
  if (command == "open") return shell_open(call);
  return std::unexpected(fmt::format("Command {} not found", command));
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

awaitable<void> run_plugin(AsyncBody body, PluginCall call, std::function<void(CommandResult)> reply) {
  CommandResult result;
  try {
    result = co_await body(std::move(call));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  reply(std::move(result));
}

}  // namespace

bool serve_plugin_command(const std::shared_ptr<platform::AppHandle>& app, const platform::AppContext* context,
                          CommandCall call, std::vector<platform::CommandGrant> grants) {
  const std::string& name = call.name;
  if (name == "plugin:sql|load") {
    auto db = loaded_db(call.args, "load");
    call.reply(db ? CommandResult(CommandValue(Json(*db))) : CommandResult(std::unexpected(db.error())));
    return true;
  }
  if (name == "plugin:sql|execute" || name == "plugin:sql|select") {
    const bool select = name == "plugin:sql|select";
    spawn_detached(runtime().executor(), run_sql(select, std::move(call.args), std::move(call.reply)));
    return true;
  }
  const auto bar = name.find('|');
  if (bar == std::string::npos) return false;
  const std::string_view plugin = std::string_view(name).substr(platform::kPluginCommandPrefix.size(),
                                                               bar - platform::kPluginCommandPrefix.size());
  const std::string command = name.substr(bar + 1);
  for (const PluginRow& row : kPlugins) {
    if (row.plugin != plugin) continue;
    PluginCall body_call{app, context, std::move(call.args), std::move(grants), std::move(call.window),
                         std::move(call.webview)};
    if (row.async != nullptr && command == row.async_command) {
      spawn_detached(runtime().executor(), run_plugin(row.async, std::move(body_call), std::move(call.reply)));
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
