/*
 * Builds the server's router: the device token gate is set first, then each module adds its own
 * routes to the same object.
 */
#include "server/routes/mod.h"

#include "server/auth.h"
#include "server/discovery.h"
#include "server/pairing_page.h"
#include "server/routes/devices.h"
#include "server/routes/orders.h"
#include "server/routes/print.h"
#include "server/routes/tabs.h"
#include "server/ws.h"

#include <utility>

namespace tavolin::server {

Router build_router(std::shared_ptr<const AppState> state, RouterOptions options) {
  Router router;
  router.set_gate(device_token_gate(state));

  register_order_routes(router);
  register_print_routes(router);
  register_device_routes(router, state);
  register_tab_routes(router, state);

  // The one registration here that takes an option; by default the interval is 10'000 ms, or ten
  // seconds.
  register_ws_route(router, state, options.ws_pairing_check_interval);
  register_discovery_route(router, state);
  register_pairing_page_route(router, state);
  return router;
}

}  // namespace tavolin::server
