#pragma once
// Removing a paired device, shared by DELETE /api/devices/:id and the till's
// `remove_paired_device` command.
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace tavolin::server {

inline constexpr std::string_view kPairedDeviceDeleteSql = "DELETE FROM paired_devices WHERE id = ?";

// Deletes the row, then drops the device from the in-memory list, which is
// what decides the answer: true when the list held it. Holds DB_WRITE_LOCK
// throughout and the list's lock only inside it. Fails with "Server not
// running" before any server state exists, "Database pool not initialised"
// without DB_POOL, or the database's text, in which case nothing changed.
boost::asio::awaitable<std::expected<bool, std::string>> forget_paired_device(ServerSlots& slots,
                                                                              std::string device_id);

// The same removal on the handles a running server's state holds, for the
// route, which has the state rather than the slots. `write_lock` is
// DB_WRITE_LOCK and must outlive the call; a null pool fails with "Database
// pool not initialised" before the lock is taken.
boost::asio::awaitable<std::expected<bool, std::string>> forget_paired_device(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, std::shared_ptr<SharedPairedDevices> devices,
    std::string device_id);

}  // namespace tavolin::server
