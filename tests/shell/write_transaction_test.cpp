/*
 * These tests check that a batch of statements is written as one transaction: it waits for the
 * database pool and the writer lock, runs the statements in order, and either commits them all or
 * leaves the tables as they were. Around that they check how a statement is read from JSON, how
 * JSON values are bound to placeholders, and which SQL texts are refused. After a batch the row
 * count and the lock are looked at as well as the answer, since a lock left behind would block
 * every later writer. Tests that need a batch to be waiting start it on the runtime's executor and
 * watch the waiter counts before they let it go on.
 */
#include "shell/write_transaction.h"

#include "common/sql_params.h"
#include "shell/db_fixture.h"
#include "shell/write_lock.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavolin::shell {
namespace {

using namespace std::chrono_literals;
using testing::DbFixture;
using testing::run_coro;

TEST(TxStatementFromJson, ReadsBothFormsAndRefusesWithTheReaderTexts) {
  struct Case {
    const char* input;
    const char* error;  // null: accepted as SELECT ?, [1]
  };
  // A statement may be an object with both fields, where unknown fields are ignored, or an array
  // of exactly two elements in the order sql, params. The error texts are compared in full, so a
  // change of wording in the reader shows up here.
  const Case cases[] = {
      {R"({"sql":"SELECT ?","params":[1]})", nullptr},
      {R"({"sql":"SELECT ?","params":[1],"note":"x"})", nullptr},
      {R"(["SELECT ?",[1]])", nullptr},
      {R"({"params":[]})", "missing field `sql`"},
      {R"({"sql":"SELECT 1"})", "missing field `params`"},
      {R"({"sql":1,"params":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"sql":"x","params":null})", "invalid type: null, expected a sequence"},
      {R"({"sql":"x","params":{}})", "invalid type: map, expected a sequence"},
      {"5", "invalid type: integer `5`, expected struct TxStatement"},
      {R"("SELECT 1")", "invalid type: string \"SELECT 1\", expected struct TxStatement"},
      {"[]", "invalid length 0, expected struct TxStatement with 2 elements"},
      {R"(["SELECT 1"])", "invalid length 1, expected struct TxStatement with 2 elements"},
      {R"(["SELECT 1",[],1])", "invalid length 3, expected fewer elements in array"},
      {R"([[],[]])", "invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto statement = tx_statement_from_json(Json::parse(c.input));
    if (c.error == nullptr) {
      ASSERT_TRUE(statement) << statement.error();
      EXPECT_EQ(statement->sql, "SELECT ?");
      // Compared as a vector of one number, so the parameters must arrive as JSON values and not
      // as text.
      EXPECT_EQ(statement->params, std::vector<Json>{1});
    } else {
      ASSERT_FALSE(statement);
      EXPECT_EQ(statement.error(), c.error);
    }
  }
}

class WriteTransactionTest : public DbFixture {
 protected:
  // Runs the batch to its end on the fixture's pool and lock. Tests that need the batch to stay
  // pending call the function themselves.
  std::expected<Json, std::string> exec_batch(std::vector<TxStatement> statements) {
    return run_coro(exec_write_transaction(pool_, lock_, std::move(statements)));
  }

  AsyncMutex lock_;
};

TEST_F(WriteTransactionTest, EmptyBatchCommitsNothing) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  // No statements is a success with a null answer, not an error, and the lock is given back as
  // after any other batch.
  auto done = exec_batch({});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(count("t"), 0);
  EXPECT_FALSE(lock_.is_locked());
}

TEST_F(WriteTransactionTest, FailingStatementUndoesTheWholeBatch) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
  // The first insert succeeds, the second breaks the UNIQUE rule, and the third would be valid. A
  // count of 0 afterwards shows that the first was undone and the third was not kept.
  auto done = exec_batch({
      {"INSERT INTO t(name) VALUES (?)", {"a"}},
      {"INSERT INTO t(name) VALUES (?)", {"a"}},
      {"INSERT INTO t(name) VALUES (?)", {"c"}},
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "error returned from database: (code: 2067) UNIQUE constraint failed: t.name");
  EXPECT_EQ(count("t"), 0);
  EXPECT_FALSE(lock_.is_locked());

  // The same value that failed before now goes in, which proves that no row and no open
  // transaction remain from the failed batch.
  auto again = exec_batch({{"INSERT INTO t(name) VALUES (?)", {"a"}}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(count("t"), 1);
}

TEST_F(WriteTransactionTest, BindsJsonValuesByTheirKind) {
  exec("CREATE TABLE b(k INTEGER PRIMARY KEY, v)");  // no affinity: values stay as bound
  struct Case {
    Json value;
    const char* storage_class;
    SqlValue stored;
  };
  // Integers and reals stay apart, so 1 and 1.0 land in different storage classes; booleans become
  // 1 or 0. Objects and arrays are stored as compact text with sorted keys. An integer past the
  // signed 64-bit range has no SQLite integer form and is bound as a real: 18446744073709551615
  // rounds to 2 to the power of 64, the nearest double.
  const Case cases[] = {
      {Json(1), "integer", std::int64_t{1}},
      {Json(1.0), "real", 1.0},
      {Json(true), "integer", std::int64_t{1}},
      {Json(false), "integer", std::int64_t{0}},
      {Json("1"), "text", std::string("1")},
      {Json(nullptr), "null", std::monostate{}},
      {Json::parse(R"({"b":1,"a":[2]})"), "text", std::string(R"({"a":[2],"b":1})")},
      {Json::parse(R"([1, "x", {"z":null,"y":2.5}])"), "text", std::string(R"([1,"x",{"y":2.5,"z":null}])")},
      {Json::parse("9223372036854775807"), "integer", std::int64_t{9223372036854775807}},
      {Json::parse("-9223372036854775808"), "integer", std::numeric_limits<std::int64_t>::min()},
      {Json::parse("18446744073709551615"), "real", 18446744073709551616.0},
      {Json::parse("1e3"), "real", 1000.0},
  };
  std::vector<TxStatement> batch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The case's index is the key, so ORDER BY k brings the rows back in the order of the table
    // above.
    batch.push_back({"INSERT INTO b(k, v) VALUES (?, ?)", {Json(i), cases[i].value}});
  }
  auto done = exec_batch(std::move(batch));
  ASSERT_TRUE(done) << done.error();

  Rows rows = query("SELECT typeof(v), v FROM b ORDER BY k");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(write_json(cases[i].value));
    // The storage class is checked on its own through typeof, which tells what SQLite keeps and
    // not only how the value reads back.
    EXPECT_EQ(*rows[i].get_text(0), cases[i].storage_class);
    EXPECT_EQ(rows[i].values()[1], cases[i].stored);
  }
}

TEST_F(WriteTransactionTest, PlaceholdersTakeValuesByPositionOrNumber) {
  exec("CREATE TABLE n(a, b, c)");
  // In the second statement ?3 takes 30, while $1 and ?1 both take the first value, 10, so one
  // value may fill several places. A dollar sign followed by digits counts as a number.
  auto done = exec_batch({
      {"INSERT INTO n VALUES (?, ?, ?)", {1}},              // too few: NULLs
      {"INSERT INTO n VALUES (?3, $1, ?1)", {10, 20, 30}},  // numbered
      {"INSERT INTO n VALUES (?, ?, 'x')", {4, 5, 6, 7}},   // extra values ignored
  });
  ASSERT_TRUE(done) << done.error();
  // quote() writes NULL as a word and puts text in quotation marks, so a missing value, a number
  // and a string can be told apart in one joined string.
  Rows rows = query("SELECT quote(a) || ',' || quote(b) || ',' || quote(c) FROM n ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].get_text(0), "1,NULL,NULL");
  EXPECT_EQ(*rows[1].get_text(0), "30,10,10");
  EXPECT_EQ(*rows[2].get_text(0), "4,5,'x'");
}

TEST_F(WriteTransactionTest, RefusesMissingNotNullAndNamedPlaceholders) {
  exec("CREATE TABLE nn(a, b NOT NULL)");
  // The first case passes one value for two placeholders: the second is bound as NULL and the
  // column's own rule refuses it. The others use names, which cannot be matched to a list of
  // values; the $ form has its own error text, and : and @ share one.
  const std::pair<TxStatement, const char*> cases[] = {
      {{"INSERT INTO nn VALUES (?, ?)", {1}},
       "error returned from database: (code: 1299) NOT NULL constraint failed: nn.b"},
      {{"INSERT INTO nn VALUES ($name, 1)", {1}},
       "parameters with non-integer names are not currently supported: $name"},
      {{"INSERT INTO nn VALUES (:name, 1)", {1}}, "unsupported SQL parameter format: :name"},
      {{"INSERT INTO nn VALUES (@who, 1)", {1}}, "unsupported SQL parameter format: @who"},
  };
  for (const auto& [statement, error] : cases) {
    SCOPED_TRACE(statement.sql);
    // A valid insert runs first in each batch, so the count of 0 after the loop also shows that
    // each refusal undid it.
    auto done = exec_batch({{"INSERT INTO nn VALUES (0, 0)", {}}, statement});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error);
  }
  EXPECT_EQ(count("nn"), 0);
}

// One statement per text: a second one would otherwise be dropped in silence
// while the batch answers success.
TEST_F(WriteTransactionTest, ATextOfMoreThanOneStatementRefusesTheBatch) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  // True marks the texts that hold a single statement. What may follow it is blanks, further
  // semicolons and comments, even one that is never closed; a semicolon inside a string literal
  // does not end it. Any other text after the first statement refuses the batch, whether or not it
  // would be valid SQL.
  const std::pair<const char*, bool> cases[] = {
      {"INSERT INTO t(name) VALUES ('a'); INSERT INTO t(name) VALUES ('b')", false},
      {"INSERT INTO t(name) VALUES ('a');INSERT INTO t(name) VALUES ('b');", false},
      {"INSERT INTO t(name) VALUES ('a'); -- note\n DELETE FROM t", false},
      {"INSERT INTO t(name) VALUES ('a'); ;; DROP TABLE t", false},
      {"INSERT INTO t(name) VALUES ('a'); no sql at all", false},
      {"INSERT INTO t(name) VALUES ('a'); /* x */ INSERT INTO nowhere VALUES (1)", false},
      {"INSERT INTO t(name) VALUES ('a; b')", true},
      {"INSERT INTO t(name) VALUES ('a');", true},
      {"INSERT INTO t(name) VALUES ('a') ; ;\n\t ", true},
      {"INSERT INTO t(name) VALUES ('a'); -- the last one", true},
      {"INSERT INTO t(name) VALUES ('a'); /* done */ -- and\n/* really */", true},
      {"INSERT INTO t(name) VALUES ('a'); /* unterminated", true},
  };
  for (const auto& [sql, accepted] : cases) {
    SCOPED_TRACE(sql);
    // Each case starts with an empty table, so the counts below belong to that case alone.
    exec("DELETE FROM t");
    // The refused text comes second, after an insert that is fine by itself, to show that the
    // refusal takes back the whole batch: 2 rows when accepted, 0 when not.
    auto done = exec_batch({{"INSERT INTO t(name) VALUES ('first')", {}}, {sql, {}}});
    if (accepted) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(count("t"), 2);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "The SQL text holds more than one statement; send each statement on its own");
      EXPECT_EQ(count("t"), 0);
    }
    EXPECT_FALSE(lock_.is_locked());
  }
  // A trigger's body holds statements of its own and is one statement.
  exec("DELETE FROM t");
  auto trigger = exec_batch({{"CREATE TRIGGER t_named AFTER INSERT ON t BEGIN "
                              "UPDATE t SET name = 'x' WHERE id = new.id; "
                              "UPDATE t SET name = name || '!' WHERE id = new.id; END;",
                              {}},
                             {"INSERT INTO t(name) VALUES ('a')", {}}});
  ASSERT_TRUE(trigger) << trigger.error();
  // The trigger's first update sets the name to x and the second appends the mark, so x! proves
  // that both inner statements were kept and ran in order.
  EXPECT_EQ(*query("SELECT name FROM t")[0].get_text(0), "x!");
}

TEST_F(WriteTransactionTest, WithoutPoolFailsAtOnceAndTakesNoLock) {
  auto other = lock_.try_lock();  // a wait for the lock would never end
  ASSERT_TRUE(other);
  auto done = run_coro(exec_write_transaction(nullptr, lock_, {{"SELECT 1", {}}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Database pool not initialised");
  // Nobody queued for the lock, so the missing pool was noticed before the lock was asked for.
  EXPECT_EQ(lock_.waiter_count(), 0u);
}

// The pool's opening is the test's to end: the batch waits while it is under
// way, runs once it is open, and fails at once when the opening failed or the
// till stops.
TEST_F(WriteTransactionTest, WaitsForThePoolWhileItIsBeingOpened) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  enum class End { open, fail, stop };
  struct Case {
    const char* name;
    End end;
    bool writes;
  };
  const Case cases[] = {
      {"opened", End::open, true},
      {"the opening failed", End::fail, false},
      {"the till stops", End::stop, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM t");
    PoolSlot slot;
    // Without this mark the slot would count as having no pool and no opening under way, and there
    // would be nothing to wait for.
    slot.begin_opening();
    // Far past the test's own time-out: only the opening's end lets it go.
    auto pending = boost::asio::co_spawn(
        runtime().executor(),
        exec_write_transaction(slot, lock_, {{"INSERT INTO t(id) VALUES (7)", {}}}, 10min),
        boost::asio::use_future);
    // The end of the opening is only signalled once the batch is known to be waiting. Signalled
    // earlier, the test could pass without any wait having happened.
    ASSERT_TRUE(testing::eventually([&] { return slot.waiting() == 1; }));
    // Still pending after 50 ms, so the batch does not answer by itself while the opening goes on.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    if (c.end == End::open) {
      ASSERT_TRUE(slot.set(pool_));
    }
    if (c.end == End::fail) slot.fail();
    if (c.end == End::stop) slot.stop_waits();
    // The limit of 60 s is far below the batch's own 10 minutes, so an answer in time must come
    // from the signal and not from the wait running out.
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto done = pending.get();
    if (c.writes) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_TRUE(done->is_null());
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "Database pool not initialised");
    }
    // When the opening failed or the till stops, the batch answers without having written, and in
    // all three cases the lock ends up free.
    EXPECT_EQ(count("t"), c.writes ? 1 : 0);
    EXPECT_FALSE(lock_.is_locked());
  }
}

TEST_F(WriteTransactionTest, AnOpeningThatOutlastsTheWaitAnswersThatThePoolIsNotThere) {
  PoolSlot slot;
  slot.begin_opening();
  // The opening never ends here, so the 50 ms limit does. The answer is the same text as for a
  // pool that was never there, and the waiter is taken off the slot.
  auto done = run_coro(exec_write_transaction(slot, lock_, {{"SELECT 1", {}}}, 50ms));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Database pool not initialised");
  EXPECT_EQ(slot.waiting(), 0u);
}

TEST_F(WriteTransactionTest, WaitsForTheInterfaceHoldAndRunsAfterRelease) {
  exec("CREATE TABLE t(id INTEGER PRIMARY KEY)");
  FrontendWriteGuardSlot slot;
  ManualClock clock;
  // The interface's hold uses the same lock as the batch, so the batch below has to queue behind
  // it.
  ASSERT_TRUE(run_coro(db_write_lock_acquire(slot, lock_, clock)));

  // The batch runs on the runtime's executor, because this thread must stay free to watch it and
  // then release the hold.
  auto pending = boost::asio::co_spawn(
      runtime().executor(), exec_write_transaction(pool_, lock_, {{"INSERT INTO t(id) VALUES (7)", {}}}),
      boost::asio::use_future);
  // Only after the batch has joined the queue does the check for a time-out say anything; before
  // that it might just not have started.
  ASSERT_TRUE(testing::eventually([&] { return lock_.waiter_count() == 1; }));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // Reading needs no writer lock, so the table can be counted while the hold lasts, and the batch
  // has written nothing yet.
  EXPECT_EQ(count("t"), 0);

  // Gives the lock to the waiting batch, which then runs to its end with no further call from
  // here.
  ASSERT_TRUE(release_frontend_write_guard(slot));
  auto done = pending.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(count("t"), 1);
}

TEST(Utf8Error, ReportsWhereAndHowTheTextBreaks) {
  // The index is where the bad sequence starts and the length is how much of it was valid so far,
  // at least 1. In ab F0 9F 98 41 the first three bytes begin a four-byte character and 41 cannot
  // continue it, so 3 bytes from index 2. C0 80 is an overlong form and ED A0 80 a surrogate, both
  // refused at once. E2 82 is correct as far as it goes but the text ends, so it is incomplete and
  // not invalid.
  const std::pair<std::string, const char*> cases[] = {
      {"plain", nullptr},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", nullptr},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto found = utf8_error(text);
    if (error == nullptr) {
      EXPECT_FALSE(found);
    } else {
      // An empty string stands in when no error was found, so a missing error fails the comparison
      // instead of throwing.
      EXPECT_EQ(found.value_or(""), error);
    }
  }
}

}  // namespace
}  // namespace tavolin::shell
