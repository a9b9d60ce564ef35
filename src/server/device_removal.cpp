/*
 * Removes a device from the database first and from the in-memory list second, so a failed delete
 * returns before the list is touched. The slots overload only gathers the handles, pool and write
 * lock; the other one does the work.
 */
#include "server/device_removal.h"

#include "common/async_lock.h"
#include "common/db.h"
#include "common/propagate.h"

#include <algorithm>
#include <mutex>

namespace tavolin::server {

boost::asio::awaitable<std::expected<bool, std::string>> forget_paired_device(ServerSlots& slots,
                                                                              std::string device_id) {
  const ServerHandles* handles = slots.handles();
  if (handles == nullptr) co_return std::unexpected(std::string("Server not running"));
  co_return co_await forget_paired_device(slots.pool(), db_write_lock(), handles->paired_devices,
                                          std::move(device_id));
}

boost::asio::awaitable<std::expected<bool, std::string>> forget_paired_device(
    std::shared_ptr<Pool> pool, AsyncMutex& write_lock, std::shared_ptr<SharedPairedDevices> devices,
    std::string device_id) {
  if (!pool) co_return std::unexpected(std::string(kPoolNotInitialised));

  // Held until the coroutine ends, so no other holder of this lock runs between the row's delete
  // and the list's change.
  AsyncMutexGuard write_guard = co_await write_lock.lock();
  // Named: g++ 12 destroys an owning lambda temporary inside co_await twice.
  auto remove_row = [device_id](Connection& conn) {
    return conn.execute(kPairedDeviceDeleteSql, {device_id});
  };
  auto deleted = co_await with_connection(pool, std::move(remove_row));
  CO_RETURN_IF_ERROR(deleted);

  // Taken after the last co_await, so this mutex is never held across a suspension.
  std::lock_guard list_lock(devices->mutex);
  // A row deleted without a list entry still gives false.
  const auto removed = devices->devices.erase_if([&](const PairedDevice& d) { return d.id == device_id; });
  co_return removed > 0;
}

}  // namespace tavolin::server
