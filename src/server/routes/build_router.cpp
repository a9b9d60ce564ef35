/*
 * Assembles the one router the server runs on: it installs the device-token gate and the
 * presenter, then binds each module's route table to the shared state and adds it. The first table
 * that add_routes refuses ends the process, so a router that is returned holds the rows of all the
 * listed tables.
 */
#include "server/routes/build_router.h"

#include "common/log.h"
#include "server/auth.h"
#include "server/discovery.h"
#include "server/event_stream.h"
#include "server/pairing_page.h"
#include "server/route_table.h"
#include "server/routes/bills.h"
#include "server/routes/campaigns.h"
#include "server/routes/catalogue.h"
#include "server/routes/devices.h"
#include "server/routes/display_settings.h"
#include "server/routes/happy_hour.h"
#include "server/routes/kds.h"
#include "server/routes/kitchen.h"
#include "server/routes/orders.h"
#include "server/routes/print.h"
#include "server/routes/restaurant_availability.h"
#include "server/routes/retail_offers.h"
#include "server/routes/staff.h"
#include "server/routes/sync.h"
#include "server/routes/tab_cancellation.h"
#include "server/routes/tab_diners.h"
#include "server/routes/tab_item_changes.h"
#include "server/routes/tab_items.h"
#include "server/routes/tabs.h"
#include "server/routes/venue.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tavolin::server {

Router build_router(std::shared_ptr<const AppState> state, RouterOptions options) {
  Router router;
  // The gate, the presenter and the tables all work on the same AppState. The presenter's lambda
  // keeps its own copy of the shared pointer, as it is called long after this function has
  // returned. A request that presents no device gives an empty id.
  router.set_gate(device_token_gate(state));
  // The transport counts a device's connections against it.
  router.set_presenter(
      [state](const Request& request) { return presenting_device(*state, request).value_or(std::string()); });

  const std::vector<RouteRow> tables[] = {
      order_routes(),
      print_routes(),
      device_routes(),
      tab_routes(),
      tab_item_routes(),
      bill_routes(),
      happy_hour_routes(),
      restaurant_availability_routes(),
      retail_offer_routes(),
      campaign_routes(),
      catalogue_routes(),
      sync_routes(),
      venue_routes(),
      staff_routes(),
      display_settings_routes(),
      tab_item_change_routes(),
      tab_cancellation_routes(),
      tab_diner_routes(),
      kitchen_routes(),
      kds_routes(),
      ws_routes(options.ws_pairing_check_interval),
      discovery_routes(),
      pairing_page_routes(),
  };
  for (const auto& table : tables) {
    if (auto added = add_routes(router, table, state); !added) {
      log_error("tavolin_epos_lib::server", "Route table refused: {}", added.error());
      // std::abort runs no destructors and need not flush open streams, so the reason also goes to
      // stderr, which is not fully buffered, before it.
      std::fprintf(stderr, "Route table refused: %s\n", added.error().c_str());
      std::abort();
    }
  }
  return router;
}

}  // namespace tavolin::server
