#include "server/state.h"

#include "common/hex.h"
#include "common/ids.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "server/schema.h"

#include <utility>

namespace tavolin::server {

namespace {

PoolOptions server_pool_options() {
  PoolOptions options;
  options.max_connections = 5;
  options.acquire_timeout = std::chrono::seconds(30);
  options.idle_timeout = std::chrono::minutes(10);
  options.max_lifetime = std::chrono::minutes(30);
  options.connection.busy_timeout = std::chrono::seconds(15);
  return options;
}

// The stored secret, or none when there is no row or its value is empty.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_jwt_secret(
    const std::shared_ptr<Pool>& pool) {
  auto read = [](Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
    auto row = conn.query_optional(kJwtSecretSelectSql);
    RETURN_IF_ERROR(row);
    if (!*row) return std::nullopt;
    auto value = (*row)->get_text(0);
    RETURN_IF_ERROR(value);
    if (value->empty()) return std::nullopt;
    return std::move(*value);
  };
  co_return co_await with_connection(pool, std::move(read));
}

// Stores a new secret under the writer lock: an INSERT when there is no row,
// an UPDATE of the empty one otherwise (never a second row).
boost::asio::awaitable<std::expected<std::string, std::string>> create_jwt_secret(
    const std::shared_ptr<Pool>& pool) {
  std::string secret = generate_jwt_secret();
  AsyncMutexGuard guard = co_await db_write_lock().lock();
  // Named: g++ 12 destroys an owning lambda temporary inside co_await twice.
  auto store = [secret](Connection& conn) -> std::expected<void, std::string> {
    auto changed = conn.changes(kJwtSecretUpdateSql, {secret});
    RETURN_IF_ERROR(changed);
    if (*changed > 0) return {};
    return conn.execute(kJwtSecretInsertSql, {secret});
  };
  auto stored = co_await with_connection(pool, std::move(store));
  guard.release();
  CO_RETURN_IF_ERROR(stored);
  co_return secret;
}

boost::asio::awaitable<std::expected<std::vector<PairedDevice>, std::string>> load_paired_devices(
    const std::shared_ptr<Pool>& pool) {
  auto load = [](Connection& conn) -> std::expected<std::vector<PairedDevice>, std::string> {
    auto rows = conn.query("SELECT id, name, paired_at FROM paired_devices");
    RETURN_IF_ERROR(rows);
    std::vector<PairedDevice> devices;
    devices.reserve(rows->size());
    for (const Row& row : *rows) {
      auto id = row.get_text(0);
      RETURN_IF_ERROR(id);
      auto name = row.get_text(1);
      RETURN_IF_ERROR(name);
      auto paired_at = row.get_text(2);
      RETURN_IF_ERROR(paired_at);
      devices.push_back({std::move(*id), std::move(*name), std::move(*paired_at)});
    }
    return devices;
  };
  co_return co_await with_connection(pool, std::move(load));
}

}  // namespace

Json paired_device_to_json(const PairedDevice& device) {
  return Json{{"id", device.id}, {"name", device.name}, {"paired_at", device.paired_at}};
}

Json paired_devices_to_json(std::span<const PairedDevice> devices) {
  Json array = Json::array();
  for (const auto& device : devices) array.push_back(paired_device_to_json(device));
  return array;
}

std::string paired_devices_json_text(std::span<const PairedDevice> devices) {
  std::string text = "[";
  for (const auto& device : devices) {
    if (text.size() > 1) text += ',';
    text += R"({"id":)";
    append_json_string(text, device.id);
    text += R"(,"name":)";
    append_json_string(text, device.name);
    text += R"(,"paired_at":)";
    append_json_string(text, device.paired_at);
    text += '}';
  }
  text += ']';
  return text;
}

ServerSlots& ServerSlots::process() {
  static ServerSlots slots{Process{}};
  return slots;
}

std::shared_ptr<Pool> ServerSlots::pool() const { return process_pool_ ? db_pool() : pool_.get(); }

bool ServerSlots::set_pool(std::shared_ptr<Pool> pool) { return pool_slot().set(std::move(pool)); }

PoolSlot& ServerSlots::pool_slot() { return process_pool_ ? db_pool_slot() : pool_; }

ServerHandles register_server_handles(ServerSlots& slots, std::shared_ptr<SharedPairingCode> pairing_code,
                                      Broadcast<PosEvent> events) {
  ServerHandles handles{std::move(pairing_code), std::make_shared<SharedPairedDevices>(), std::move(events)};
  slots.set_handles(handles);
  return handles;
}

ServerHandles register_server_handles(std::shared_ptr<SharedPairingCode> pairing_code,
                                      Broadcast<PosEvent> events) {
  return register_server_handles(ServerSlots::process(), std::move(pairing_code), std::move(events));
}

std::string generate_jwt_secret() { return hex_encode(secure_random_bytes(32)); }

// g++ 12 at -O2 reports a mismatch between these coroutine frames' allocation
// and Asio's frame operator delete; Asio declares both, so the pair matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// The server's tables made or brought up to date, under the write lock as
// every other write.
boost::asio::awaitable<std::expected<void, std::string>> prepare_tables_locked(
    AsyncMutex& write_lock, const std::shared_ptr<Pool>& pool) {
  AsyncMutexGuard guard = co_await write_lock.lock();
  co_return co_await prepare_server_tables(pool);
}

// The token-signing secret kept in the database, made on the first start.
boost::asio::awaitable<std::expected<std::string, std::string>> load_or_create_jwt_secret(
    const std::shared_ptr<Pool>& pool) {
  auto stored_secret = co_await read_jwt_secret(pool);
  CO_RETURN_IF_ERROR(stored_secret);
  if (*stored_secret) co_return std::move(**stored_secret);
  co_return co_await create_jwt_secret(pool);
}

}  // namespace

boost::asio::awaitable<std::expected<AppState, std::string>> init_server_state(
    std::shared_ptr<platform::AppHandle> app, std::string db_path, const Clock& clock, ServerSlots& slots) {
  // Opening makes the first connection at once, which may wait on the file.
  // Commands waiting for the pool are let go however the opening ends.
  PoolSlot& pool_slot = slots.pool_slot();
  pool_slot.begin_opening();
  auto open = [path = std::move(db_path)] { return Pool::open(path, server_pool_options()); };
  std::expected<std::shared_ptr<Pool>, std::string> opened;
  try {
    opened = co_await run_blocking(std::move(open));
  } catch (...) {
    pool_slot.fail();
    throw;
  }
  if (!opened) pool_slot.fail();
  CO_RETURN_IF_ERROR(opened);
  std::shared_ptr<Pool> pool = std::move(*opened);
  slots.set_pool(pool);

  AsyncMutex& write_lock = db_write_lock();
  auto prepared = co_await prepare_tables_locked(write_lock, pool);
  CO_RETURN_IF_ERROR(prepared);

  // No receiver until a WebSocket session subscribes.
  Broadcast<PosEvent> events(EVENT_CHANNEL_CAPACITY);

  auto secret = co_await load_or_create_jwt_secret(pool);
  CO_RETURN_IF_ERROR(secret);
  std::string jwt_secret = std::move(*secret);

  auto devices = co_await load_paired_devices(pool);
  CO_RETURN_IF_ERROR(devices);

  auto pairing_code = std::make_shared<SharedPairingCode>();
  pairing_code->current = generate_pairing_code(clock);

  ServerHandles handles = register_server_handles(slots, pairing_code, events);
  {
    std::lock_guard lock(handles.paired_devices->mutex);
    handles.paired_devices->devices = std::move(*devices);
  }

  // Named, not a braced temporary in the co_return: g++ 12 destroys such a
  // temporary's members twice.
  AppState state{
      .pool = std::move(pool),
      .db_write_lock = &write_lock,
      .events = std::move(events),
      .jwt_secret = std::move(jwt_secret),
      .port = DEFAULT_SERVER_PORT,
      .pairing_code = std::move(pairing_code),
      .paired_devices = std::move(handles.paired_devices),
      .pairing_limiter = std::make_shared<RateLimiter>(),
      .pin_limiter = std::make_shared<RateLimiter>(),
      .pin_failures = std::make_shared<PinFailureLimiter>(),
      .recent_discoveries = std::make_shared<RecentDiscoveries>(),
      .app_handle = std::move(app),
      .clock = &clock,
  };
  co_return std::move(state);
}
#pragma GCC diagnostic pop

boost::asio::awaitable<std::expected<AppState, std::string>> init_server_state(
    std::shared_ptr<platform::AppHandle> app, std::string db_path) {
  return init_server_state(std::move(app), std::move(db_path), system_clock(), ServerSlots::process());
}

}  // namespace tavolin::server
