#pragma once
// The local server's route table. Device-tier routes (everything under /api
// but pairing) pass `require_device_token` first; the open routes (pairing,
// /ws, /discovery/info, /) do their own checks. A route whose module is not
// part of this build is absent and answers 404 like any unknown path.
#include "server/router.h"
#include "server/state.h"

#include <chrono>
#include <memory>

namespace tavolin::server {

struct RouterOptions {
  // How often a WebSocket session checks that its device is still paired.
  std::chrono::milliseconds ws_pairing_check_interval{10'000};
};

Router build_router(std::shared_ptr<const AppState> state, RouterOptions options = {});

}  // namespace tavolin::server
