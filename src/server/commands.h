#pragma once
// The interface's commands that reach the local server. They go through the
// process-wide slots only, so they answer sensibly before the server has
// started and after it has failed.
#include "common/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tavolin::server {

std::expected<Json, std::string> get_local_server_url();
std::expected<Json, std::string> get_pairing_code();
std::expected<Json, std::string> get_paired_devices();
std::expected<Json, std::string> broadcast_pos_event(Json event);
boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string device_id);

}  // namespace tavolin::server
