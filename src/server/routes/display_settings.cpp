/*
 * Reads one setting from the database and folds every failure into its default, so the handler has
 * a single answer path.
 */
#include "server/routes/display_settings.h"

#include "common/propagate.h"
#include "server/routes/core/view_answers.h"

#include <string_view>

namespace tavolin::server {
namespace {

constexpr std::string_view kShowImagesSql =
    "SELECT value FROM device_settings WHERE key = 'show_catalogue_images'";

boost::asio::awaitable<Response> get_display_settings(AppState state) {
  auto read = [](Connection& conn) -> std::expected<bool, std::string> {
    auto row = conn.query_optional(kShowImagesSql);
    RETURN_IF_ERROR(row);
    if (!*row) return true;
    // A value not stored as text, such as the integer 0, leaves `text` null and so counts as
    // shown.
    const SqlValue* value = (**row).find(std::size_t{0});
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    return !(text && *text == "false");
  };
  auto shown = co_await with_connection(state.pool, std::move(read));
  // value_or drops the error text, whether the statement failed or no connection could be had.
  co_return Response::json(200, Json{{"showCatalogueImages", shown.value_or(true)}});
}

}  // namespace

std::vector<RouteRow> display_settings_routes() {
  return {
      {"GET", "/api/display-settings", RouteTier::device, bind_route(get_display_settings)},
  };
}

}  // namespace tavolin::server
