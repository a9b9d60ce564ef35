#include "shell/plugin_commands.h"

#include "app_config.h"
#include "common/db.h"
#include "common/runtime.h"
#include "common/sql_params.h"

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

}  // namespace

bool serve_plugin_command(const std::shared_ptr<platform::AppHandle>&, CommandCall call,
                          std::vector<platform::CommandGrant>) {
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
  return false;
}

}  // namespace tavolin::shell
