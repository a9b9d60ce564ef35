// TEMPORARY: see stand_ins.h. Everything here is replaced by a colleague's
// definition when it is merged.
#include "shell/stand_ins.h"

#include "server/lifecycle.h"
#include "server/commands.h"

namespace tavolin {

namespace {
std::unexpected<std::string> not_ready() { return std::unexpected(std::string("not ready")); }
}  // namespace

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
