#pragma once
// A fixed set of threads, each running a single-threaded io_context of its
// own. Work placed on one context never wakes another thread, and the
// context's executor serialises it without a strand. A set is started on
// first use and never destroyed, like the process's run time: what runs on
// it (connections, sessions) may outlive any server. Its threads stop with
// the process's others (common/process_threads.h).
#include "common/process_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::server {

class SingleThreadContexts {
 public:
  // Made once for the process's life: `name` says whose threads they are.
  SingleThreadContexts(std::string name, std::size_t count) {
    contexts_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto& context = *contexts_.emplace_back(std::make_unique<Context>());
      // A context makes its descriptors (epoll, its wake-up event, its
      // timer) the first time a socket or timer uses it. Made here, at start,
      // they are in hand before the process's descriptors can run out:
      // made later they would throw from inside a connection's set-up.
      boost::asio::steady_timer{context.io};
      context.thread = std::thread([&io = context.io] { io.run(); });
    }
    enrol_process_threads(
        std::move(name),
        [this] {
          for (auto& context : contexts_) context->io.stop();
        },
        [this] {
          for (auto& context : contexts_) context->thread.join();
        });
  }

  // The contexts in turn, so that work spreads evenly.
  boost::asio::io_context& next() {
    return contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]->io;
  }

 private:
  struct Context {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavolin::server
