/*
 * Answers the interface's commands from state that the running server shares through its slots and
 * status. Each command looks the handles up at the time of the call, and where they are absent it
 * gives a neutral answer instead of an error. The short overloads only supply the process-wide
 * objects. Failures are returned as text for the interface.
 */
#include "server/server_commands.h"

#include "common/propagate.h"
#include "platform/os/net.h"
#include "server/device_removal.h"
#include "server/pos_event.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

namespace tavolin::server {

std::expected<Json, std::string> get_local_server_url(const ServerStatus& status) {
  // Port 0 stands for "not listening", so a stored start failure is reported only when no port is
  // set.
  if (const std::uint16_t port = status.port(); port != 0) {
    const std::string address = platform::local_ipv4().value_or("127.0.0.1");
    return Json(fmt::format("http://{}:{}", address, port));
  }
  if (auto error = status.last_error()) return std::unexpected(std::move(*error));
  return std::unexpected(std::string("Local server is starting or unavailable"));
}

std::expected<Json, std::string> get_local_server_url() {
  return get_local_server_url(ServerStatus::process());
}

std::expected<Json, std::string> get_pairing_code(const ServerSlots& slots, const Clock& clock) {
  const ServerHandles* handles = slots.handles();
  if (handles == nullptr) return Json(nullptr);
  // The code is passed by reference to the shared object because reading it may also replace it.
  return Json(current_pairing_code(*handles->pairing_code, clock));
}

std::expected<Json, std::string> get_pairing_code() {
  return get_pairing_code(ServerSlots::process(), system_clock());
}

std::expected<Json, std::string> get_paired_devices(const ServerSlots& slots) {
  const ServerHandles* handles = slots.handles();
  if (handles == nullptr) return Json::array();
  std::vector<PairedDevice> copy;
  {
    // The lock covers only the copy. The JSON is built afterwards, so a long list doesn't hold up
    // others who need the mutex.
    std::lock_guard lock(handles->paired_devices->mutex);
    copy = handles->paired_devices->devices;
  }
  return paired_devices_to_json(copy);
}

std::expected<Json, std::string> get_paired_devices() { return get_paired_devices(ServerSlots::process()); }

std::expected<Json, std::string> broadcast_pos_event(Json event, const ServerSlots& slots) {
  // Parsing comes before the handle lookup, so a malformed event is refused even when there is no
  // server to send it to.
  auto parsed = pos_event_from_json(std::move(event));
  if (!parsed) return std::unexpected(fmt::format("Invalid PosEvent payload: {}", parsed.error()));
  if (const ServerHandles* handles = slots.handles()) handles->events.send(std::move(*parsed));
  return Json(nullptr);
}

std::expected<Json, std::string> broadcast_pos_event(Json event) {
  return broadcast_pos_event(std::move(event), ServerSlots::process());
}

boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string device_id,
                                                                              ServerSlots& slots) {
  auto removed = co_await forget_paired_device(slots, std::move(device_id));
  CO_RETURN_IF_ERROR(removed);
  // Two levels of result: the outer one carries a failure of the removal itself, the inner bool
  // tells whether the device was in the list.
  if (!*removed) co_return std::unexpected(std::string("Device not found"));
  co_return Json(nullptr);
}

// Not a coroutine itself: it hands the id over by value, so the returned awaitable doesn't depend
// on this call's parameters.
boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string device_id) {
  return remove_paired_device(std::move(device_id), ServerSlots::process());
}

}  // namespace tavolin::server
