// TEMPORARY: see stand_ins.h. Everything here is replaced by a colleague's
// definition when it is merged.
#include "shell/stand_ins.h"

#include "server/lifecycle.h"
#include "server/commands.h"
#include "shell/tx_session.h"
#include "shell/write_lock.h"
#include "shell/write_transaction.h"

namespace tavolin {

namespace {
std::unexpected<std::string> not_ready() { return std::unexpected(std::string("not ready")); }
}  // namespace

namespace shell {

boost::asio::awaitable<std::expected<Json, std::string>> db_write_lock_acquire() { co_return not_ready(); }
std::expected<Json, std::string> db_write_lock_release() { return not_ready(); }
boost::asio::awaitable<void> db_watchdog() { co_return; }

std::expected<TxStatement, std::string> tx_statement_from_json(const Json&) { return not_ready(); }
boost::asio::awaitable<std::expected<Json, std::string>> exec_write_transaction(std::vector<TxStatement>) {
  co_return not_ready();
}

boost::asio::awaitable<std::expected<Json, std::string>> tx_begin() { co_return not_ready(); }
boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(std::string, std::string, std::vector<Json>) {
  co_return not_ready();
}
boost::asio::awaitable<std::expected<Json, std::string>> tx_select(std::string, std::string, std::vector<Json>) {
  co_return not_ready();
}
boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(std::string) { co_return not_ready(); }
boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(std::string) { co_return not_ready(); }

}  // namespace shell

namespace server {

boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle>, std::string) {
  co_return;
}

std::expected<Json, std::string> get_local_server_url() { return not_ready(); }
std::expected<Json, std::string> get_pairing_code() { return not_ready(); }
std::expected<Json, std::string> get_paired_devices() { return not_ready(); }
std::expected<Json, std::string> broadcast_pos_event(Json) { return not_ready(); }
boost::asio::awaitable<std::expected<Json, std::string>> remove_paired_device(std::string) {
  co_return not_ready();
}

}  // namespace server
}  // namespace tavolin
