#pragma once
// A server start against a database file of its own and slots of its own, so
// every test begins with empty once-set slots whatever ran before it.
#include "common/clock.h"
#include "common/db.h"
#include "common/runtime.h"
#include "server/state.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tavolin::server::testing {

// Runs `task` on the process run time and blocks the test thread for its result.
// Results need not be default-constructible (AppState is not).
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  auto keep = [&result, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(task));
  };
  boost::asio::co_spawn(runtime().executor(), std::move(keep), boost::asio::use_future).get();
  return std::move(*result);
}

inline void run_async(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future).get();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The interface's schema, as a set-up interface leaves the database.
inline std::string ui_schema_sql() {
  return read_file(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "ui" / "schema.sql");
}

class ServerFixture : public ::testing::Test {
 protected:
  std::string db_path() const { return (dir_ / "epos.db").string(); }

  // A connection of the test's own, beside the server's pool.
  Connection connect() {
    auto conn = Connection::open(db_path());
    EXPECT_TRUE(conn) << conn.error();
    return std::move(*conn);
  }

  void run_sql(std::string_view sql) {
    auto done = connect().execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  }

  bool table_exists(std::string_view table) {
    auto row = connect().query_optional("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                        {std::string(table)});
    EXPECT_TRUE(row) << row.error();
    return row && row->has_value();
  }

  std::expected<AppState, std::string> start() {
    return run_async(init_server_state(nullptr, db_path(), clock_, slots_));
  }

  AppState start_or_fail() {
    auto state = start();
    EXPECT_TRUE(state) << state.error();
    if (!state) throw std::runtime_error(state.error());
    return std::move(*state);
  }

  ::tavolin::testing::TempDir dir_;
  ManualClock clock_;
  ServerSlots slots_;
};

}  // namespace tavolin::server::testing
