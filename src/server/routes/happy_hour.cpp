/*
 * Gathers the staff overrides and two calendar counts on one connection and answers them as three
 * booleans. Each reading has its own fallback, so one that fails leaves the others in force.
 */
#include "server/routes/happy_hour.h"

#include "server/routes/core/item_pricing.h"

#include <utility>

namespace tavolin::server {

Json happy_hour_status(Connection& conn, const Clock& clock, const TimeZone& zone) {
  const TierOverrides overrides = read_tier_overrides(conn).value_or(TierOverrides{});
  const LocalTime now = zone.local(clock.system_now());
  const std::int64_t schedules = count_happy_hour_schedules(conn, now).value_or(0);
  const std::int64_t windows = count_event_windows(conn, now).value_or(0);
  // With the override "off" and two schedules matching now, isHappyHour is false while
  // scheduleActive stays true.
  return Json{
      {"isHappyHour", override_or_calendar(setting_value(overrides, "happy_hour_override"), schedules)},
      {"scheduleActive", schedules > 0},
      {"venueEventActive", override_or_calendar(setting_value(overrides, "venue_event_override"), windows)},
  };
}

namespace {

// A connection that cannot be had answers like readings that failed.
boost::asio::awaitable<Response> get_happy_hour_status(AppState state) {
  auto read = [clock = state.clock](Connection& conn) -> std::expected<Json, std::string> {
    return happy_hour_status(conn, *clock, TimeZone::current());
  };
  // The lambda returns no error of its own, so a missing status comes from with_connection; the
  // fallback keeps the same three keys for the tablet.
  auto status = co_await with_connection(state.pool, std::move(read));
  if (!status) {
    status = Json{{"isHappyHour", false}, {"scheduleActive", false}, {"venueEventActive", false}};
  }
  co_return Response::json(200, *status);
}

}  // namespace

std::vector<RouteRow> happy_hour_routes() {
  return {{"GET", "/api/happy-hour", RouteTier::device, bind_route(get_happy_hour_status)}};
}

}  // namespace tavolin::server
