#pragma once
// The local server's whole route table. Device-tier routes (everything under
// /api but pairing) pass `require_device_token` first; the open routes
// (pairing, /ws, /discovery/info, /) do their own checks. A route whose
// module is not part of this build is absent and answers 404 like any
// unknown path.
//
// A new route module adds its table (`std::vector<RouteRow> x_routes()`, see
// server/route_table.h) to the list in build_router.cpp.
#include "server/router.h"
#include "server/state.h"

#include <chrono>
#include <memory>

namespace tavolin::server {

struct RouterOptions {
  // How often a WebSocket session checks that its device is still paired.
  std::chrono::milliseconds ws_pairing_check_interval{10'000};
};

// A table naming a path parameter its path lacks is a fault of the build:
// it is logged and the process aborts at start-up, before serving anything.
Router build_router(std::shared_ptr<const AppState> state, RouterOptions options = {});

}  // namespace tavolin::server
