#pragma once
// The interface's own hold on the process's writer lock, and the watchdog that
// frees a forgotten hold and rolls back an abandoned token-held transaction.
#include "common/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace tavolin::shell {

// Waits up to 30 s for the writer lock and keeps it for the interface until
// `db_write_lock_release`. A repeated acquire only refreshes the hold's age.
boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire();

// Drops the interface's hold, if any; null also when nothing was held.
std::expected<Json, std::string> db_write_lock_release();

// Runs forever: every 10 s frees a hold older than 120 s and rolls back a
// token-held transaction older than 60 s.
boost::asio::awaitable<void> db_watchdog();

}  // namespace tavolin::shell
