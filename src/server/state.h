#pragma once
// The local server's shared state and the process slots through which the
// rest of the application reaches the database and the running server.
//
// `AppState` is copied into every request. A copy shares every handle (pool,
// writer lock, event channel, pairing code, device list, limiters, discovery
// map, application handle) and copies only `jwt_secret` and `port`, so a
// change made through one copy is seen through all of them and through
// SERVER_HANDLES.
//
// The paired devices live twice: as rows of `paired_devices`, which survive a
// restart, and as the in-memory list, which is the authority while running.
// The list is filled from the table at start, in the order the table returns
// its rows; each pairing appends to it.
//
// Once-set slots keep their first value: a second setting is ignored.
#include "common/async_lock.h"
#include "common/broadcast.h"
#include "common/clock.h"
#include "common/db.h"
#include "common/json.h"
#include "common/lan_defaults.h"
#include "platform/desktop/app.h"
#include "server/pairing.h"
#include "server/pin_failures.h"
#include "server/pos_event.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::server {

inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 256;

// A device admitted to the LAN API.
struct PairedDevice {
  std::string id;         // version-4 UUID made at pairing; the `sub` of its tokens
  std::string name;       // as given at pairing
  std::string paired_at;  // RFC 3339, UTC
  bool operator==(const PairedDevice&) const = default;
};

// {"id":..,"name":..,"paired_at":..}: the declared order is also ascending
// byte order, so every writer of the system prints the keys in that order.
Json paired_device_to_json(const PairedDevice& device);
// The array of the list's records, in list order.
Json paired_devices_to_json(std::span<const PairedDevice> devices);
// write_json of that array, written straight from the records.
std::string paired_devices_json_text(std::span<const PairedDevice> devices);

// The paired devices in list order, with a version that every change of the
// list replaces by a number no list of the process has had: readers on
// every request (the token gate, the listing) keep what they made of the
// list by its version, rather than compare the whole list each time.
class PairedDeviceList {
 public:
  PairedDeviceList() = default;
  PairedDeviceList& operator=(std::vector<PairedDevice> devices) {
    devices_ = std::move(devices);
    changed();
    return *this;
  }
  void push_back(PairedDevice device) {
    devices_.push_back(std::move(device));
    changed();
  }
  void clear() {
    devices_.clear();
    changed();
  }
  // Runs `change(std::vector<PairedDevice>&)` on the list itself, for any
  // other change; the list takes a new version whatever it did.
  template <class Change>
  void edit(Change&& change) {
    change(devices_);
    changed();
  }
  // Removes the devices `remove` holds true for; gives how many.
  template <class Predicate>
  std::size_t erase_if(Predicate remove) {
    const std::size_t removed = std::erase_if(devices_, remove);
    if (removed > 0) changed();
    return removed;
  }

  std::uint64_t version() const { return version_; }
  const std::vector<PairedDevice>& devices() const { return devices_; }
  operator const std::vector<PairedDevice>&() const { return devices_; }
  auto begin() const { return devices_.begin(); }
  auto end() const { return devices_.end(); }
  const PairedDevice* data() const { return devices_.data(); }
  const PairedDevice& operator[](std::size_t i) const { return devices_[i]; }
  const PairedDevice& front() const { return devices_.front(); }
  const PairedDevice& back() const { return devices_.back(); }
  std::size_t size() const { return devices_.size(); }
  bool empty() const { return devices_.empty(); }
  friend bool operator==(const PairedDeviceList& list, const std::vector<PairedDevice>& devices) {
    return list.devices_ == devices;
  }

 private:
  static std::uint64_t next_version() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void changed() { version_ = next_version(); }

  std::vector<PairedDevice> devices_;
  std::uint64_t version_ = next_version();
};

struct SharedPairedDevices {
  // Shared by the readers on every request (the token gate, the listing),
  // exclusive for any change.
  std::shared_mutex mutex;
  PairedDeviceList devices;
};

// When each client address was last announced to the till's interface, and
// the LAN address as discovery last read it.
struct RecentDiscoveries {
  std::mutex mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_announced;
  std::optional<std::expected<std::string, std::string>> local_address;
  std::chrono::steady_clock::time_point local_address_read_at;
};

struct AppState {
  std::shared_ptr<Pool> pool;  // the same pool as DB_POOL
  AsyncMutex* db_write_lock;   // DB_WRITE_LOCK, taken by every writing route
  // Sending end; WebSocket sessions subscribe. Mutable: a send changes the
  // shared channel, never the state a handler was given.
  mutable Broadcast<PosEvent> events;
  std::string jwt_secret;  // its UTF-8 bytes are the device tokens' HMAC key
  std::uint16_t port = DEFAULT_SERVER_PORT;
  std::shared_ptr<SharedPairingCode> pairing_code;
  std::shared_ptr<SharedPairedDevices> paired_devices;
  std::shared_ptr<RateLimiter> pairing_limiter;
  std::shared_ptr<RateLimiter> pin_limiter;
  // Failed PIN checks per member and in total, whatever their address; none:
  // only the per-address window applies.
  std::shared_ptr<PinFailureLimiter> pin_failures;
  std::shared_ptr<RecentDiscoveries> recent_discoveries;
  std::shared_ptr<platform::AppHandle> app_handle;  // null: no window events
  const Clock* clock;                               // every age rule of the server
};

// What the interface's commands reach of the running server.
struct ServerHandles {
  std::shared_ptr<SharedPairingCode> pairing_code;
  std::shared_ptr<SharedPairedDevices> paired_devices;
  mutable Broadcast<PosEvent> events;  // as in AppState
};

// A value set at most once; readers get a pointer that stays valid as long as
// the slot does.
template <class T>
class OnceSlot {
 public:
  // False, and the first value kept, when the slot is already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

// The once-set slots that a server start fills: DB_POOL and SERVER_HANDLES.
// The application uses `process()`; a test makes its own, empty ones.
class ServerSlots {
 public:
  ServerSlots() = default;
  ServerSlots(const ServerSlots&) = delete;
  ServerSlots& operator=(const ServerSlots&) = delete;

  static ServerSlots& process();

  std::shared_ptr<Pool> pool() const;
  bool set_pool(std::shared_ptr<Pool> pool);
  // DB_POOL's slot for the process's slots, a slot of their own otherwise:
  // where a start announces the opening and its failure.
  PoolSlot& pool_slot();
  // Null while no server state has been built.
  const ServerHandles* handles() const { return handles_.get(); }
  bool set_handles(ServerHandles handles) { return handles_.set(std::move(handles)); }

 private:
  struct Process {};
  explicit ServerSlots(Process) : process_pool_(true) {}

  bool process_pool_ = false;  // DB_POOL proper rather than a slot of our own
  PoolSlot pool_;
  OnceSlot<ServerHandles> handles_;
};

// Registers the handles in `slots` unless some are there already, and returns
// the new ones (with a new, empty device list) either way.
ServerHandles register_server_handles(ServerSlots& slots, std::shared_ptr<SharedPairingCode> pairing_code,
                                      Broadcast<PosEvent> events);
ServerHandles register_server_handles(std::shared_ptr<SharedPairingCode> pairing_code,
                                      Broadcast<PosEvent> events);

// 32 bytes from the secure random source as 64 lower-case hex digits.
std::string generate_jwt_secret();

inline constexpr std::string_view kJwtSecretSelectSql =
    "SELECT value FROM server_config WHERE key = 'jwt_secret'";
inline constexpr std::string_view kJwtSecretInsertSql =
    "INSERT INTO server_config (key, value) VALUES ('jwt_secret', ?)";
// An empty stored secret would sign every token with an empty HMAC key, which
// anyone can forge; it is replaced like a missing one.
inline constexpr std::string_view kJwtSecretUpdateSql =
    "UPDATE server_config SET value = ? WHERE key = 'jwt_secret'";

// Opens the pool on `db_path` (creating the file), publishes it in the slots'
// DB_POOL (an opening that fails, or throws, is marked failed there, which
// ends the waits for it), prepares the tables under DB_WRITE_LOCK, makes the event channel,
// reads or creates the signing secret, loads the paired devices, makes the
// first pairing code and registers the handles. Fails with the database
// layer's text; SERVER_HANDLES is filled only when nothing failed, DB_POOL as
// soon as the pool is open. The writer lock is never left held.
boost::asio::awaitable<std::expected<AppState, std::string>> init_server_state(
    std::shared_ptr<platform::AppHandle> app, std::string db_path, const Clock& clock, ServerSlots& slots);
boost::asio::awaitable<std::expected<AppState, std::string>> init_server_state(
    std::shared_ptr<platform::AppHandle> app, std::string db_path);

}  // namespace tavolin::server
