#pragma once
// GET /api/display-settings under /api behind the device gate: whether
// catalogue tiles show product images, from the till's setting "Show
// product images" (device_settings 'show_catalogue_images').
//   200 {"showCatalogueImages": bool}: false only when the row holds exactly
//   "false"; true for any other value, without the row, and when it cannot
//   be read. There is no error answer.
#include "server/route_table.h"

#include <vector>

namespace tavolin::server {

std::vector<RouteRow> display_settings_routes();

}  // namespace tavolin::server
