#pragma once
// The one transaction the interface may hold open across several calls,
// named by a token that `tx_begin` hands out.
#include "common/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace tavolin::shell {

boost::asio::awaitable<std::expected<Json, std::string>> tx_begin();
// [rowsAffected, lastInsertId]
boost::asio::awaitable<std::expected<Json, std::string>> tx_execute(
    std::string token, std::string sql, std::vector<Json> params);
// An array of row objects keyed by column name.
boost::asio::awaitable<std::expected<Json, std::string>> tx_select(
    std::string token, std::string sql, std::vector<Json> params);
boost::asio::awaitable<std::expected<Json, std::string>> tx_commit(std::string token);
boost::asio::awaitable<std::expected<Json, std::string>> tx_rollback(std::string token);

}  // namespace tavolin::shell
