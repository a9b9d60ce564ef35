// TEMPORARY: see stand_ins.h. Everything here is replaced by a colleague's
// definition when it is merged.
#include "shell/stand_ins.h"

#include "platform/registry.h"
#include "shell/tx_session.h"
#include "shell/write_lock.h"
#include "shell/write_transaction.h"

#include <map>
#include <mutex>
#include <set>
#include <cstdlib>

namespace tavolin {

namespace platform {
namespace {

// Lives for the process only, one per home folder, as each user has a
// registry of their own.
struct UserRegistry {
  std::set<std::string, std::less<>> keys;
  std::map<std::pair<std::string, std::string>, std::string> values;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, UserRegistry> users;
};

Registry& registry() {
  static Registry r;
  return r;
}

UserRegistry& current_user(Registry& r) {
  const char* home = std::getenv("HOME");
  return r.users[home ? home : ""];
}

}  // namespace

std::optional<std::string> registry_read_string(std::string_view key, std::string_view value_name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& user = current_user(r);
  auto it = user.values.find({std::string(key), std::string(value_name)});
  if (it == user.values.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> registry_create_key(std::string_view key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  current_user(r).keys.emplace(key);
  return {};
}

std::expected<void, std::string> registry_write_string(std::string_view key,
                                                       std::string_view value_name,
                                                       std::string_view value) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& user = current_user(r);
  if (!user.keys.contains(key)) return std::unexpected(std::string("No such file or directory (os error 2)"));
  user.values[{std::string(key), std::string(value_name)}] = std::string(value);
  return {};
}

}  // namespace platform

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

}  // namespace tavolin
