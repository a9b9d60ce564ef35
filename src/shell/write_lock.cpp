/*
 * Keeps the page's hold on the writer lock in a slot between calls, and runs the loop that ends
 * holds and sessions grown too old. Acquiring waits for the writer lock first and stores the guard
 * afterwards; releasing moves the guard out under the slot's mutex and lets it go once that mutex
 * is free. The watchdog compares ages on the given clock, deals with the hold and the page's own
 * transactions, then takes the session's lock and rolls an old session back.
 */
#include "shell/write_lock.h"

#include "common/log.h"
#include "common/settings.h"
#include "shell/sql_plugin.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>

namespace tavolin::shell {

namespace {

// A snapshot: the hold may be taken or released as soon as the mutex is let go.
bool is_held(FrontendWriteGuardSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.held.has_value();
}

}  // namespace

// Left allocated on purpose, so code still running while the process exits can use the slot.
FrontendWriteGuardSlot& frontend_write_guard() {
  static FrontendWriteGuardSlot* slot = new FrontendWriteGuardSlot();  // never destroyed
  return *slot;
}

boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire(
    FrontendWriteGuardSlot& slot, AsyncMutex& write_lock, const Clock& clock,
    std::chrono::steady_clock::duration timeout) {
  {
    // This block ends before the wait below. A std::mutex must be unlocked by the thread that
    // locked it, and a coroutine may resume on another one.
    std::lock_guard lock(slot.mutex);
    if (slot.held) {
      slot.held->acquired_at = clock.steady_now();
      co_return Json(nullptr);
    }
  }
  std::optional<AsyncMutexGuard> guard = co_await write_lock.lock_for(timeout);
  if (!guard) co_return std::unexpected(std::string("Timed out acquiring database write lock"));

  std::optional<FrontendWriteGuard> replaced;  // destroyed after the slot's lock is let go
  {
    std::lock_guard lock(slot.mutex);
    replaced = std::exchange(slot.held, FrontendWriteGuard{std::move(*guard), clock.steady_now()});
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire() {
  return db_write_lock_acquire(frontend_write_guard(), db_write_lock(), system_clock());
}

// `released` is declared outside the inner block, so the guard is destroyed on return, after the
// slot's mutex has been unlocked.
std::expected<Json, std::string> release_frontend_write_guard(FrontendWriteGuardSlot& slot) {
  std::optional<FrontendWriteGuard> released;
  {
    std::lock_guard lock(slot.mutex);
    released = std::exchange(slot.held, std::nullopt);
  }
  return Json(nullptr);
}

std::expected<Json, std::string> db_write_lock_release() {
  return release_frontend_write_guard(frontend_write_guard());
}

std::chrono::seconds frontend_guard_max_age() {
  static const std::chrono::seconds age = [] {
    const auto text = read_setting(Setting::write_hold_max_age);
    if (!text) return std::chrono::seconds(FRONTEND_GUARD_MAX_AGE);
    std::int64_t seconds = 0;
    // The whole text must be the number: "90" gives 90 s, while "90s", " 90", "0", "-5", an empty
    // text or a number too large for 64 bits gives the default.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec != std::errc{} || end != text->data() + text->size() || seconds < 1)
      return std::chrono::seconds(FRONTEND_GUARD_MAX_AGE);
    return std::chrono::seconds(seconds);
  }();
  return age;
}

bool release_stale_frontend_write_guard(FrontendWriteGuardSlot& slot, const Clock& clock,
                                        std::chrono::steady_clock::duration max_age) {
  std::optional<FrontendWriteGuard> released;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.held || clock.steady_now() - slot.held->acquired_at <= max_age) return false;
    // Logged before the exchange, while the slot still has the time of acquisition.
    log_error(kStateLogTarget, "Releasing stale frontend database write lock (held {})",
              format_duration_debug(clock.steady_now() - slot.held->acquired_at));
    released = std::exchange(slot.held, std::nullopt);
  }
  return true;
}

boost::asio::awaitable<void> db_watchdog_pass(FrontendWriteGuardSlot& guard_slot, TxSessionSlot& session_slot,
                                              const Clock& clock) {
  return db_watchdog_pass(WatchdogScope{guard_slot, session_slot, clock});
}

// A hold that is still fresh skips both branches: the page is presumed at work, and its
// transactions are left alone.
boost::asio::awaitable<void> db_watchdog_pass(WatchdogScope scope) {
  const Clock& clock = scope.clock;
  // The hold only keeps the native writers waiting; what the page began under
  // it on its own connection holds SQLite's write lock, which they wait for
  // as well. Ended with the hold, or bounded alike when the page began it
  // without one.
  if (release_stale_frontend_write_guard(scope.guard_slot, clock, scope.hold_max_age)) {
    scope.end_page_transactions(std::nullopt);
  } else if (!is_held(scope.guard_slot)) {
    // Only transactions older than the limit end here. With the clock at 500 s and a limit of 120
    // s the cutoff is 380 s: one that took the lock at 370 s is ended, one from 390 s stays.
    scope.end_page_transactions(clock.steady_now() - scope.hold_max_age);
  }

  TxSessionSlot& session_slot = scope.session_slot;
  // Waits for any session command under way to finish, so the age below is read from a session
  // nobody is using.
  AsyncMutexGuard session_guard = co_await session_slot.lock.lock();
  auto& session = session_slot.session;
  if (!session || clock.steady_now() - session->started_at <= TX_SESSION_MAX_AGE) co_return;
  const auto held = clock.steady_now() - session->started_at;
  TxSession stale = std::move(*session);
  // Moving from an optional's value leaves the optional engaged; the reset is what makes the slot
  // read as empty to the next command.
  session.reset();
  log_warn(kStateLogTarget, "Rolling back stale database transaction session (held {})",
           format_duration_debug(held));
  // `session_guard` stays held until the rollback is over, so no token-held
  // command sees the session half gone.
  co_await rollback_tx_session(std::move(stale));
}

boost::asio::awaitable<void> db_watchdog(FrontendWriteGuardSlot& guard_slot, TxSessionSlot& session_slot,
                                         const Clock& clock, std::chrono::steady_clock::duration interval) {
  // The scope goes by value into the loop's own frame, but it holds references: both slots and the
  // clock must outlive the loop. This form keeps the default age and ends no page transactions.
  return db_watchdog(WatchdogScope{guard_slot, session_slot, clock}, interval);
}

boost::asio::awaitable<void> db_watchdog(WatchdogScope scope, std::chrono::steady_clock::duration interval) {
  // The timer runs on real time while ages are read from `clock`: a test moves
  // the clock and only waits for the next pass.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // Already due, so the first wait ends at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await db_watchdog_pass(scope);
    next += interval;
    // With an interval of 10 s, a pass begun at 0 that takes 3 s is followed by one at 10, not 13.
    // If it takes 25 s, the next runs at 25 and the one after is due at 35.
    next = std::max(next, std::chrono::steady_clock::now());
  }
}

boost::asio::awaitable<void> db_watchdog() {
  return db_watchdog(WatchdogScope{frontend_write_guard(), tx_session_slot(), system_clock(),
                                   frontend_guard_max_age(), roll_back_page_transactions},
                     DB_WATCHDOG_INTERVAL);
}

std::string format_duration_debug(std::chrono::nanoseconds duration) {
  const bool negative = duration.count() < 0;
  const auto total = static_cast<unsigned long long>(negative ? -duration.count() : duration.count());
  // The largest unit that leaves a non-zero whole part, and how many
  // nanoseconds one of it holds.
  struct Unit {
    unsigned long long size;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000ULL, 9, "s"}, {1'000'000ULL, 6, "ms"}, {1'000ULL, 3, "µs"}, {1ULL, 0, "ns"}};
  // Zero fits no unit in the loop and falls back to this one, giving "0ns".
  const Unit* unit = &kUnits[3];
  for (const Unit& candidate : kUnits) {
    if (total >= candidate.size) {
      unit = &candidate;
      break;
    }
  }
  std::string text = fmt::format("{}{}", negative ? "-" : "", total / unit->size);
  if (unit->digits > 0) {
    // Padded to the unit's full width so leading zeros count: 1,050,000 ns leaves 50,000, written
    // "050000" and trimmed to "05", giving "1.05ms" and not "1.5ms".
    std::string fraction = fmt::format("{:0{}}", total % unit->size, unit->digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
  }
  text += unit->name;
  return text;
}

}  // namespace tavolin::shell
