#pragma once
// The interface's commands that reach the local server. They go through the
// process-wide slots only, so they answer sensibly before the server has
// started and after it has failed. Each has a form taking the slots, so that
// a test can run it against slots of its own.
#include "common/clock.h"
#include "common/json.h"
#include "server/lifecycle.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tavolin::server {

// "http://{address}:{port}" while the server listens (the address of the
// default-route interface, else "127.0.0.1"); otherwise fails with the stored
// start failure or "Local server is starting or unavailable".
std::expected<Json, std::string> get_local_server_url();
std::expected<Json, std::string> get_local_server_url(const ServerStatus& status);

// The six digits, replacing an expired code first; null before any server
// state exists.
std::expected<Json, std::string> get_pairing_code();
std::expected<Json, std::string> get_pairing_code(const ServerSlots& slots, const Clock& clock);

// The in-memory list as an array; [] before any server state exists.
std::expected<Json, std::string> get_paired_devices();
std::expected<Json, std::string> get_paired_devices(const ServerSlots& slots);

// Sends the interface's own event to the devices (no window event back);
// fails with "Invalid PosEvent payload: {}" when it is not an event, and
// discards it before any server state exists.
std::expected<Json, std::string> broadcast_pos_event(Json event);
std::expected<Json, std::string> broadcast_pos_event(Json event, const ServerSlots& slots);

// Null when removed, "Device not found" when the list did not hold it, else
// the failure text of `forget_paired_device`.
boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string device_id);
boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string device_id,
                                                                              ServerSlots& slots);

}  // namespace tavolin::server
