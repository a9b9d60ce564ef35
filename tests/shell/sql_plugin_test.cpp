// The page's own connections in process: which of the transactions the page
// left open the watchdog's rollback ends, without waiting for its passes.
#include "shell/sql_plugin.h"

#include "common/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tavolin::shell {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class PageTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = "sqlite:watchdog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
          ".db";
    ASSERT_EQ(call("load", {{"db", db_}}), "\"" + db_ + "\"");
    ASSERT_EQ(execute("CREATE TABLE t (v TEXT)"), "[0,0]");
  }
  void TearDown() override { call("close", {{"db", db_}}); }

  // The answer of the page's `command`, as JSON text or "error: " and its text.
  std::string call(std::string_view command, Json args) {
    auto answered = std::make_shared<std::promise<std::string>>();
    auto answer = answered->get_future();
    platform::CommandCall call;
    call.args = std::move(args);
    call.reply = [answered](platform::CommandResult result) {
      if (!result) {
        answered->set_value("error: " + result.error());
      } else {
        answered->set_value(std::get<Json>(*result).dump());
      }
    };
    EXPECT_TRUE(serve_sql_command(command, call, data_.path()));
    if (answer.wait_for(60s) != std::future_status::ready) return "no answer";
    return answer.get();
  }
  std::string execute(std::string query) {
    return call("execute", {{"db", db_}, {"query", std::move(query)}, {"values", Json::array()}});
  }
  std::string select(std::string query) {
    return call("select", {{"db", db_}, {"query", std::move(query)}, {"values", Json::array()}});
  }
  // A statement is answered just before its connection's transaction is
  // dated for the watchdog; the next statement's answer comes after that.
  void settle() { ASSERT_EQ(select("SELECT 1 AS one"), R"([{"one":1}])"); }
  std::string refused() const {
    return "error: The till rolled back the transaction open on " + db_ +
           " (it held the database longer than a hold may last); nothing of it was stored, and its statements "
           "are refused until the page ends it with ROLLBACK";
  }

  testing::TempDir data_;
  std::string db_;
};

TEST_F(PageTransactions, AReadingTransactionIsLeftOpenByEveryRollback) {
  ASSERT_EQ(execute("INSERT INTO t VALUES ('kept')"), "[1,1]");
  ASSERT_EQ(execute("BEGIN"), "[0,1]");
  ASSERT_EQ(select("SELECT count(*) AS n FROM t"), R"([{"n":1}])");
  settle();
  LogCapture log;
  roll_back_page_transactions(steady::now() + 1h);
  roll_back_page_transactions(std::nullopt);
  EXPECT_EQ(select("SELECT count(*) AS n FROM t"), R"([{"n":1}])");
  EXPECT_FALSE(log.contains("Rolling back the page's open transaction on " + db_));
  EXPECT_EQ(execute("COMMIT"), "[0,1]") << "still open";
}

TEST_F(PageTransactions, AWritingTransactionIsRolledBackOnceItHeldTheWriterTooLong) {
  struct Case {
    const char* begin;
    bool ended;  // by the rollback of those that took the writer before the read's end
  };
  // A deferred BEGIN takes the writer with its INSERT, after the read: its
  // age counts from there. BEGIN IMMEDIATE takes it at once.
  const Case cases[] = {{"BEGIN", false}, {"BEGIN IMMEDIATE", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    ASSERT_EQ(execute(c.begin).substr(0, 3), "[0,");
    ASSERT_EQ(select("SELECT count(*) AS n FROM t").substr(0, 6), R"([{"n":)");
    const auto read = steady::now();
    ASSERT_EQ(execute("INSERT INTO t VALUES ('written')").substr(0, 3), "[1,");
    settle();
    LogCapture log;
    roll_back_page_transactions(read);
    if (c.ended) {
      EXPECT_EQ(execute("INSERT INTO t VALUES ('after')"), refused());
      EXPECT_TRUE(log.contains("Rolling back the page's open transaction on " + db_));
      EXPECT_EQ(execute("ROLLBACK").substr(0, 3), "[0,");
    } else {
      EXPECT_FALSE(log.contains("Rolling back the page's open transaction on " + db_));
      EXPECT_EQ(execute("COMMIT").substr(0, 3), "[0,");
    }
  }
  EXPECT_EQ(select("SELECT v FROM t"), R"([{"v":"written"}])");
  // Past its age, the one that took the writer late goes as well.
  ASSERT_EQ(execute("BEGIN").substr(0, 3), "[0,");
  ASSERT_EQ(execute("DELETE FROM t").substr(0, 3), "[1,");
  settle();
  roll_back_page_transactions(steady::now() + 1s);
  EXPECT_EQ(
      execute("COMMIT"),
      "error: The till rolled back the transaction open on " + db_ +
          " (it held the database longer than a hold may last); nothing of it was stored, so it cannot be "
          "committed");
  EXPECT_EQ(select("SELECT v FROM t"), R"([{"v":"written"}])");
}

}  // namespace
}  // namespace tavolin::shell
