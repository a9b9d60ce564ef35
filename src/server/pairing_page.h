#pragma once
// GET /: a self-contained page that pairs the browser it is opened in.
// With a code in the query key "pair" the page posts it to /api/auto-pair by
// itself and keeps the answer in local storage (local_pos_token,
// local_pos_device_id, local_pos_url); without one it only says that the
// server runs and on which port. The server keeps nothing for the page.
#include "server/http.h"
#include "server/route_table.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::server {

// The ASCII digits of `value` in their order; everything else is dropped.
std::string pairing_code_digits(std::string_view value);

// The page for the bound port and a code of digits only (empty: no code).
std::string render_pairing_page(std::uint16_t port, std::string_view code);

// 200 "text/html; charset=utf-8". A repeated "pair" takes its last value.
boost::asio::awaitable<Response> pairing_page(std::shared_ptr<const AppState> state, Request request);

// GET /, open tier.
std::vector<RouteRow> pairing_page_routes();

}  // namespace tavolin::server
