#pragma once
// Whether happy hour and a venue event are on now, for tablets that show the
// price tier in force:
//
//   GET /api/happy-hour   200 {"isHappyHour":b,"scheduleActive":b,"venueEventActive":b}
//
// The two questions are answered apart, from the same readings the till
// prices items by (routes/core/item_pricing.h: the staff overrides, the
// schedules of the local weekday and minute, the event windows holding the
// local second), at one instant of the state's clock in the operating
// system's zone. `scheduleActive` is the schedules alone; the other two let
// an override of exactly "on" or "off" decide first. Unlike pricing, a
// reading that fails (a table an older database lacks, a busy database)
// counts as no override or no match: the answer is always 200. Reads only,
// without the writer lock or a transaction.
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/local_time.h"
#include "server/route_table.h"

#include <vector>

namespace tavolin::server {

// The answer at `clock`'s present moment as `zone`'s wall clock shows it.
Json happy_hour_status(Connection& conn, const Clock& clock, const TimeZone& zone);

std::vector<RouteRow> happy_hour_routes();

}  // namespace tavolin::server
