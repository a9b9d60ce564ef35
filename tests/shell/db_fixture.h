#pragma once
// A fresh pool on a temp epos.db per test, and a way to run a coroutine of the
// code under test to its end from the test thread.
#include "common/db.h"
#include "common/runtime.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tavolin::testing {

template <class T>
T run_coro(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime().executor(), std::move(task), boost::asio::use_future).get();
}

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Pool::open(dir_ / "epos.db");
    ASSERT_TRUE(opened) << opened.error();
    pool_ = std::move(*opened);
  }

  // Runs `sql` on a connection of the test's pool from the test thread.
  void exec(const std::string& sql) {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn) << conn.error();
    auto done = (*conn)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  }

  Rows query(const std::string& sql) {
    auto conn = pool_->acquire();
    if (!conn) {
      ADD_FAILURE() << conn.error();
      return {};
    }
    auto rows = (*conn)->query(sql);
    if (!rows) {
      ADD_FAILURE() << rows.error();
      return {};
    }
    return std::move(*rows);
  }

  std::int64_t count(const std::string& table) {
    auto rows = query("SELECT count(*) FROM " + table);
    return rows.empty() ? -1 : *rows[0].get_int(0);
  }

  TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tavolin::testing
