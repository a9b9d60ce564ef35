#pragma once
// The interface's own hold on the process's writer lock, and the watchdog that
// frees a forgotten hold and rolls back an abandoned token-held transaction.
//
// `FRONTEND_WRITE_GUARD` carries the hold from `db_write_lock_acquire` to
// `db_write_lock_release` behind an ordinary std::mutex that is held for a few
// steps and never across a wait. A std::mutex is never poisoned by a holder
// that fails, so the slot has no poisoned state to report.
#include "common/async_lock.h"
#include "common/clock.h"
#include "common/json.h"
#include "shell/tx_session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavolin::shell {

inline constexpr std::chrono::seconds FRONTEND_GUARD_MAX_AGE{120};
inline constexpr std::chrono::seconds TX_SESSION_MAX_AGE{60};
inline constexpr std::chrono::seconds DB_WATCHDOG_INTERVAL{10};
inline constexpr std::string_view kStateLogTarget = "tavolin_epos_lib::server::state";

struct FrontendWriteGuard {
  AsyncMutexGuard guard;
  std::chrono::steady_clock::time_point acquired_at;  // of the latest acquisition
};

struct FrontendWriteGuardSlot {
  std::mutex mutex;
  std::optional<FrontendWriteGuard> held;
};

// `FRONTEND_WRITE_GUARD`, empty at start.
FrontendWriteGuardSlot& frontend_write_guard();

// Waits up to 30 s for the writer lock and keeps it for the interface until
// `db_write_lock_release`. A repeated acquire only refreshes the hold's age:
// one release frees the lock however often it was acquired.
boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire();
boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire(
    FrontendWriteGuardSlot& slot, AsyncMutex& write_lock, const Clock& clock,
    std::chrono::steady_clock::duration timeout = WRITE_LOCK_ACQUIRE_TIMEOUT);

// Drops the interface's hold, if any; null also when nothing was held.
std::expected<Json, std::string> db_write_lock_release();
std::expected<Json, std::string> release_frontend_write_guard(FrontendWriteGuardSlot& slot);

// The age after which the watchdog frees the interface's hold and ends a
// transaction the page left holding the write lock on its own connections
// (counted from when it took the lock): 120 s unless
// TAVOLIN_WRITE_HOLD_MAX_AGE sets it (a whole number of seconds from 1;
// anything else counts as unset). Read once.
std::chrono::seconds frontend_guard_max_age();

// Frees a hold older than `max_age` (exactly `max_age` is still fresh) and
// logs that at error level; true when it freed one.
bool release_stale_frontend_write_guard(FrontendWriteGuardSlot& slot, const Clock& clock,
                                        std::chrono::steady_clock::duration max_age = FRONTEND_GUARD_MAX_AGE);

// Rolls back the transactions the page left holding SQLite's write lock on
// its own connections: all (none given) or those that took it before the
// time given. That lock is what every other writer waits for, hold or no
// hold; a transaction that has only read keeps none waiting.
using EndPageTransactions = std::function<void(std::optional<std::chrono::steady_clock::time_point>)>;

// What a pass of the watchdog works on; tests give their own.
struct WatchdogScope {
  FrontendWriteGuardSlot& guard_slot;
  TxSessionSlot& session_slot;
  const Clock& clock;
  std::chrono::steady_clock::duration hold_max_age = FRONTEND_GUARD_MAX_AGE;
  EndPageTransactions end_page_transactions = [](std::optional<std::chrono::steady_clock::time_point>) {};
};

// One pass of the watchdog: the stale hold first, and with it every
// transaction holding the write lock on the page's own connections; without
// a hold, one that has held it longer than the hold's age; then a token-held
// transaction older than 60 s is rolled back. Never waits for DB_WRITE_LOCK.
boost::asio::awaitable<void> db_watchdog_pass(WatchdogScope scope);
boost::asio::awaitable<void> db_watchdog_pass(FrontendWriteGuardSlot& guard_slot, TxSessionSlot& session_slot,
                                              const Clock& clock);

// Runs forever: a pass at once, then one every `interval`. A pass that runs
// late delays the following ones instead of bunching them up.
boost::asio::awaitable<void> db_watchdog();
boost::asio::awaitable<void> db_watchdog(FrontendWriteGuardSlot& guard_slot, TxSessionSlot& session_slot,
                                         const Clock& clock, std::chrono::steady_clock::duration interval);
boost::asio::awaitable<void> db_watchdog(WatchdogScope scope, std::chrono::steady_clock::duration interval);

// A duration as the log writes it: seconds with the fraction's trailing zeros
// dropped and the unit ("121.503217s", "60s"); below a second in ms, µs or ns.
std::string format_duration_debug(std::chrono::nanoseconds duration);

}  // namespace tavolin::shell
