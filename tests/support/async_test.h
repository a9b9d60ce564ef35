#pragma once
// Helpers for tests of asynchronous code: run a coroutine to its end from the
// test thread, and wait for a condition that other threads make true.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>

namespace tavolin::testing {

// Runs `task` on `executor` and blocks until it ends; rethrows its exception.
template <class Executor>
void run_to_end(const Executor& executor, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

// Runs `task` on a private io_context on the calling thread and gives its
// result; for coroutine code that needs no other threads.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Polls `condition` until it holds or `limit` passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether the calling thread is the process's only one. A child forked while
// another thread holds a lock (SQLite's, the allocator's) waits on it
// forever; a test forks once an earlier test's threads, which may end on
// their own after it, are gone: `eventually(single_threaded)`.
inline bool single_threaded() {
  std::error_code ec;
  const std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  return !ec && std::distance(tasks, std::filesystem::directory_iterator()) == 1;
}

}  // namespace tavolin::testing
