// TEMPORARY stand-ins for the dispatcher, the run time, the database watchdog
// and the local server, so the shell layer links and runs before they land.
// Each is replaced by its owner's code; this file is then deleted.
#include "server/lifecycle.h"
#include "shell/stand_ins.h"
#include "shell/startup.h"
#include "shell/write_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavolin::shell {

bool dispatch_command(const std::shared_ptr<platform::AppHandle>&, CommandCall) { return false; }

boost::asio::awaitable<void> db_watchdog() { co_return; }

void spawn_on_run_time(boost::asio::awaitable<void> task) {
  static boost::asio::thread_pool pool(2);
  boost::asio::co_spawn(pool, std::move(task), boost::asio::detached);
}

}  // namespace tavolin::shell

namespace tavolin::server {

boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle>, std::string) {
  co_return;
}

}  // namespace tavolin::server
