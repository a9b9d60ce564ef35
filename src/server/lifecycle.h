#pragma once
// Start of the local server: state, tables, then the listener on port 5300.
#include "platform/app.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tavolin::server {

// Never fails to its caller: a failure is kept for `get_local_server_url`.
boost::asio::awaitable<void> start_local_server(std::shared_ptr<platform::AppHandle> app,
                                                std::string db_path);

}  // namespace tavolin::server
