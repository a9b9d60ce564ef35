#pragma once
// TEMPORARY: definitions of what colleagues deliver in parallel (the run time,
// the native pool slot, the registry, the database bridge and the server
// commands), so the dispatcher links and runs before their work is merged.
// Delete this file and its .cpp at merge time and include the real headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace tavolin {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

Runtime& runtime();

template <class Executor>
void spawn_detached(Executor executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "detached task failed: %s\n", e.what());
    }
  });
}

struct DbPool;
// Null until the local server has opened the native pool.
DbPool* db_pool();

}  // namespace tavolin
