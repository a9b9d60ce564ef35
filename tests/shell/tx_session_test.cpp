/*
 * These tests drive a database transaction that spans several calls: a begin takes the writer lock
 * and answers a token, statements run under that token, and a commit or rollback ends it. The
 * fixture's slot holds the one session that can be open, and the lock stays taken for as long as
 * it lives. Each test checks the answer or error text, then the lock, the slot or the table's row
 * count, so that an answer which does not match the real state is noticed. Coroutines are run to
 * their end one after another from the test's own thread.
 */
#include "shell/tx_session.h"

#include "shell/db_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavolin::shell {
namespace {

using namespace std::chrono_literals;
using testing::run_coro;

class TxSessionTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // The UNIQUE column gives the tests a statement that fails inside an open transaction, without
    // a second table.
    exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
  }

  std::expected<Json, std::string> begin() { return run_coro(tx_begin(pool_, lock_, slot_, clock_, 50ms)); }
  // A failed begin is recorded as a test failure but does not stop the test, since ASSERT macros
  // cannot be used in a function that returns a value. The empty string returned then goes on into
  // the test's later calls.
  std::string begin_token() {
    auto token = begin();
    if (!token) {
      ADD_FAILURE() << token.error();
      return {};
    }
    return token->get<std::string>();
  }
  std::expected<Json, std::string> execute(const std::string& token, std::string sql,
                                           std::vector<Json> params = {}) {
    return run_coro(tx_execute(slot_, token, std::move(sql), std::move(params)));
  }
  std::expected<Json, std::string> select(const std::string& token, std::string sql,
                                          std::vector<Json> params = {}) {
    return run_coro(tx_select(slot_, token, std::move(sql), std::move(params)));
  }
  std::expected<Json, std::string> commit(const std::string& token) {
    return run_coro(tx_commit(slot_, token));
  }
  std::expected<Json, std::string> rollback(const std::string& token) {
    return run_coro(tx_rollback(slot_, token));
  }

  // One lock and one slot serve all calls of a test, so a session left open by one call is seen by
  // the next.
  AsyncMutex lock_;
  TxSessionSlot slot_;
  ManualClock clock_;
};

TEST_F(TxSessionTest, BeginFailsWithoutPool) {
  auto token = run_coro(tx_begin(nullptr, lock_, slot_, clock_, 50ms));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Database pool not initialised");
  // The refusal must leave the lock free, or later writers would wait for a session that was never
  // made.
  EXPECT_FALSE(lock_.is_locked());
}

TEST_F(TxSessionTest, BeginTimesOutWhileTheWriterLockIsHeld) {
  // The guard has to stay in a named variable: it holds the lock until the test ends, so the begin
  // runs into its 50 ms limit.
  auto other = lock_.try_lock();
  auto token = begin();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Timed out acquiring database write lock");
  EXPECT_FALSE(slot_.session);
}

TEST_F(TxSessionTest, InsertAnswersChangesAndRowIdAndCommitKeepsIt) {
  const std::string token = begin_token();
  EXPECT_EQ(token.size(), 36u);
  EXPECT_TRUE(lock_.is_locked());
  // The answer is a pair of changed rows and last inserted row id, here one row with id 41. The
  // next insert names no id and gets 42, the largest id plus one.
  EXPECT_EQ(execute(token, "INSERT INTO t(id, name) VALUES (41, 'a')").value(), Json::parse("[1,41]"));
  EXPECT_EQ(execute(token, "INSERT INTO t(name) VALUES (?)", {"b"}).value(), Json::parse("[1,42]"));
  // A statement that changes nothing answers 0 changes but still carries the row id of the last
  // insert, 42. The UPDATE below touches both rows and leaves that id as it is too.
  EXPECT_EQ(execute(token, "SELECT * FROM t").value(), Json::parse("[0,42]"));
  EXPECT_EQ(execute(token, "UPDATE t SET name = name || '!'").value(), Json::parse("[2,42]"));
  EXPECT_EQ(commit(token).value(), Json(nullptr));
  EXPECT_FALSE(lock_.is_locked());
  EXPECT_EQ(count("t"), 2);
}

TEST_F(TxSessionTest, SecondBeginRollsBackTheFirst) {
  const std::string first = begin_token();
  ASSERT_TRUE(execute(first, "INSERT INTO t(name) VALUES ('first')"));
  // This begin can only succeed within its 50 ms because the first session is ended and its lock
  // given back before the new one waits for it.
  const std::string second = begin_token();
  EXPECT_NE(first, second);

  auto stale = execute(first, "INSERT INTO t(name) VALUES ('late')");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Transaction session token mismatch");
  ASSERT_TRUE(commit(second));
  // Zero rows show two things: 'first' was rolled back by the second begin, and 'late' never
  // reached the second session.
  EXPECT_EQ(count("t"), 0);
  EXPECT_FALSE(lock_.is_locked());
}

TEST_F(TxSessionTest, FailedStatementLeavesTheSessionToCommit) {
  const std::string token = begin_token();
  ASSERT_TRUE(execute(token, "INSERT INTO t(name) VALUES ('a')"));
  auto dup = execute(token, "INSERT INTO t(name) VALUES ('a')");
  ASSERT_FALSE(dup);
  // 2067 is SQLite's extended code for a UNIQUE violation: 19 for a constraint plus 8 times 256.
  // Only the failing statement is undone, so the first 'a' is still there to be committed.
  EXPECT_EQ(dup.error(), "error returned from database: (code: 2067) UNIQUE constraint failed: t.name");
  ASSERT_TRUE(commit(token));
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TxSessionTest, ATextOfMoreThanOneStatementIsRefusedBeforeItRuns) {
  const std::string token = begin_token();
  const std::string refused = "The SQL text holds more than one statement; send each statement on its own";
  // Neither half may run. The id 5 inserted later and the final count of 1 would both come out
  // differently if 'a' had been written.
  auto two = execute(token, "INSERT INTO t(name) VALUES ('a'); INSERT INTO t(name) VALUES ('b')");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), refused);
  auto read = select(token, "SELECT 1 AS x; DELETE FROM t");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refused);
  // The refusal is the command's only: the session goes on.
  EXPECT_EQ(execute(token, "INSERT INTO t(id, name) VALUES (5, 'c'); -- done").value(), Json::parse("[1,5]"));
  // One closing semicolon, or a comment after it as in the insert above, does not count as a
  // second statement.
  EXPECT_EQ(select(token, "SELECT name FROM t;").value(), Json::parse(R"([{"name":"c"}])"));
  ASSERT_TRUE(commit(token));
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TxSessionTest, CommitChecksTheToken) {
  const std::string token = begin_token();
  ASSERT_TRUE(execute(token, "INSERT INTO t(name) VALUES ('a')"));
  // A wrong token must neither commit nor end the session, which is why the right token still
  // works three lines on.
  auto wrong = commit("not-the-token");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Transaction session token mismatch");
  EXPECT_TRUE(commit(token));
  EXPECT_EQ(count("t"), 1);

  // Once the commit has emptied the slot, the same token gets the "no active" text instead of the
  // mismatch text, for all three commands.
  for (auto result : {commit(token), execute(token, "SELECT 1"), select(token, "SELECT 1")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No active transaction session");
  }
}

TEST_F(TxSessionTest, RollbackAlwaysAnswersNull) {
  // With no session open, a rollback still answers null, so a caller can send one during clean-up
  // without knowing whether the transaction has already ended.
  EXPECT_EQ(rollback("anything").value(), Json(nullptr));

  const std::string token = begin_token();
  ASSERT_TRUE(execute(token, "INSERT INTO t(name) VALUES ('a')"));
  EXPECT_EQ(rollback("wrong").value(), Json(nullptr));
  EXPECT_TRUE(slot_.session);  // a wrong token leaves the session alone
  EXPECT_EQ(rollback(token).value(), Json(nullptr));
  EXPECT_FALSE(slot_.session);
  EXPECT_FALSE(lock_.is_locked());
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(rollback(token).value(), Json(nullptr));
}

TEST_F(TxSessionTest, SelectAnswersRowObjectsByStorageClass) {
  struct Case {
    const char* sql;
    const char* rows;   // JSON, when answered
    const char* error;  // when refused
  };
  // The rows cover the shape of the answer: a repeated column name keeps the last value, a blob
  // becomes an array of byte numbers, and no rows give an empty array. The refused ones name the
  // column: 1e999 overflows to infinity, which JSON cannot write, and in x'41ff' the byte 41 is a
  // valid letter, so the fault is at index 1.
  const Case cases[] = {
      {"SELECT 1 AS b, 2 AS a", R"([{"a":2,"b":1}])", nullptr},
      {"SELECT 1 AS x, 2 AS x", R"([{"x":2}])", nullptr},
      {"SELECT x'00ff' AS blob", R"([{"blob":[0,255]}])", nullptr},
      {"SELECT * FROM t", "[]", nullptr},
      {"SELECT NULL AS n, -5 AS i, 2.5 AS r, 'h\xC3\xA9' AS s",
       R"([{"i":-5,"n":null,"r":2.5,"s":"h\u00e9"}])", nullptr},
      {"SELECT value AS v FROM json_each('[3,1]')", R"([{"v":3},{"v":1}])", nullptr},
      {"SELECT 1 AS ok, 1e999 AS price", nullptr, "Failed to decode price as finite REAL"},
      {"SELECT CAST(x'41ff' AS TEXT) AS name", nullptr,
       "Failed to decode name as TEXT: error occurred while decoding column 0: invalid utf-8 "
       "sequence of 1 bytes from index 1"},
      {"SELECT nope FROM t", nullptr, "error returned from database: (code: 1) no such column: nope"},
  };
  // All cases share one session, so those after a refused SELECT also show that the refusal did
  // not end it.
  const std::string token = begin_token();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto rows = select(token, c.sql);
    if (c.error == nullptr) {
      ASSERT_TRUE(rows) << rows.error();
      // Both sides are compared as written text, so the written form of each value has to match.
      EXPECT_EQ(write_json(*rows), write_json(Json::parse(c.rows)));
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), c.error);
    }
  }
  // A JSON object given as a parameter is bound as its compact text, so it comes back as a string
  // and not as a nested object.
  EXPECT_EQ(select(token, "SELECT ? AS p", {Json::parse(R"({"k":[1]})")}).value(),
            Json::parse(R"([{"p":"{\"k\":[1]}"}])"));
}

}  // namespace
}  // namespace tavolin::shell
