#pragma once
// The pairing and device routes: POST /api/pair and /api/auto-pair (open),
// GET /api/devices, DELETE /api/devices/:id and POST /api/auth/renew (behind
// the device token).
#include "server/router.h"
#include "server/state.h"

#include <memory>

namespace tavolin::server {

void register_device_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace tavolin::server
