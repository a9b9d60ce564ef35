#pragma once
// The real router behind a real HttpServer on 127.0.0.1, on a port the system
// picks, serving a state the test built. Serving stops with the object.
#include "common/runtime.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "server/routes/build_router.h"
#include "server/state.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace tavolin::server::testing {

class LiveServer {
 public:
  LiveServer(AppState state, RouterOptions options = {}) : server_(runtime().executor()) {
    auto bound = server_.bind(0, "127.0.0.1");
    EXPECT_TRUE(bound) << bound.error();
    port_ = server_.local_port().value_or(0);
    state.port = port_;
    state_ = std::make_shared<const AppState>(std::move(state));
    router_ = std::make_unique<Router>(build_router(state_, options));
    served_ = boost::asio::co_spawn(runtime().executor(), server_.serve(*router_), boost::asio::use_future);
  }
  ~LiveServer() {
    server_.stop();
    served_.wait();
  }

  std::uint16_t port() const { return port_; }
  const AppState& state() const { return *state_; }
  std::shared_ptr<const AppState> shared_state() const { return state_; }

  // Adds a paired device and gives a token for it.
  std::string pair(const std::string& id) const {
    {
      std::lock_guard lock(state_->paired_devices->mutex);
      state_->paired_devices->devices.push_back({id, "Tablet " + id, "2026-01-01T00:00:00+00:00"});
    }
    return issue_device_token(id, "Tablet " + id, state_->jwt_secret, *state_->clock);
  }
  void unpair(const std::string& id) const {
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices.erase_if([&](const PairedDevice& device) { return device.id == id; });
  }

 private:
  HttpServer server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const AppState> state_;
  std::unique_ptr<Router> router_;
  std::future<std::expected<void, std::string>> served_;
};

}  // namespace tavolin::server::testing
