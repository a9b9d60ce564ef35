// The interface's SQL beside the venue's tablets on the real till: what one
// statement of the interface may do to the connections, the writer lock and
// the threads that the LAN's requests share with it. Each case is followed
// by tablets writing, which must go on as before.
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "support/till_fixture.h"
#include "support/venue_till.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* kEpos = "sqlite:epos.db";
constexpr const char* kControlRefused =
    "error: The statement begins or ends a transaction (BEGIN, COMMIT, END or ROLLBACK), but the transaction it "
    "would run in is not the statement's to control; nothing of it was run";
constexpr const char* kRunaway =
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r";

Json from_main() { return Json{{"window", "main"}, {"url", "tavolin://localhost/index.html"}}; }

Json statement(std::string text, Json params = Json::array()) {
  return Json{{"sql", std::move(text)}, {"params", std::move(params)}};
}

Json batch(std::vector<Json> list) { return Json{{"statements", Json(std::move(list))}}; }

Json in_session(const std::string& token, std::string text, Json params = Json::array()) {
  return Json{{"token", token}, {"sql", std::move(text)}, {"params", std::move(params)}};
}

Json page_sql(std::string db, std::string query) {
  return Json{{"db", std::move(db)}, {"query", std::move(query)}, {"values", Json::array()}};
}

// Whether a writer outside the till gets SQLite's write lock at once.
bool outside_writer_can_write(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  bool wrote = false;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 0);
    wrote = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return wrote;
}

class InterfaceSql : public VenueTill {
 protected:
  std::string native(std::string_view cmd, Json args = Json::object(),
                     std::chrono::milliseconds timeout = 10s) {
    return reply_text(till().call(cmd, std::move(args), timeout));
  }
  std::string page(std::string_view cmd, Json args, std::chrono::milliseconds timeout = 10s) {
    return reply_text(till().call_from(from_main(), cmd, std::move(args), timeout));
  }
  std::string begin_session() {
    auto begun = till().call("tx_begin");
    EXPECT_TRUE(begun) << begun.error();
    return begun ? std::get<Json>(*begun).get<std::string>() : std::string();
  }
  // A page call sent without waiting for its reply; its id for `reply_to`.
  Json send_page(const std::string& id, std::string_view cmd, const Json& args) {
    EXPECT_TRUE(till().send_raw_line(platform::command_line(Json(id), cmd, args, from_main())));
    return Json(id);
  }
  // Tablets open tabs and the interface writes a batch: the shared work goes on.
  void expect_lan_and_bridge_write(std::string_view after) {
    for (int i = 0; i < 3; ++i) {
      auto reply = api("POST", "/api/tabs", R"({"staffName":"After"})");
      EXPECT_EQ(reply.status, 201u) << after << ": " << reply.body;
    }
    EXPECT_EQ(native("exec_write_transaction",
                     batch({statement("UPDATE tabs SET notes = 'bridge' WHERE staff_name = 'After'")})),
              "null")
        << after;
  }
  // Waits until nothing in the till holds SQLite's write lock any more.
  bool wait_for_outside_writer(std::chrono::seconds limit) {
    const auto give_up = steady::now() + limit;
    while (steady::now() < give_up) {
      if (outside_writer_can_write(database())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::filesystem::path database() { return till().data_dir() / "epos.db"; }
};

TEST_F(InterfaceSql, APragmaThatWouldChangeASharedConnectionIsRefusedOnEveryPooledEntry) {
  const char* changing[] = {
      "PRAGMA query_only = ON",
      "PRAGMA synchronous = OFF",
      "PRAGMA ignore_check_constraints = ON",
      "PRAGMA writable_schema = ON",
      "PRAGMA busy_timeout = 0",
      "PRAGMA recursive_triggers = ON",
      "PRAGMA cache_size = 1",
      "PRAGMA locking_mode = EXCLUSIVE",
      "PRAGMA main.query_only(1)",
  };
  for (const char* text : changing) {
    std::string name = std::string(text).substr(7);
    name = name.substr(0, name.find_first_of(" ("));
    if (name.starts_with("main.")) name = name.substr(5);
    const std::string refusal = "error: error returned from database: (code: 23) not authorized: PRAGMA " +
                                name + " would change this shared connection for whoever uses it next";
    EXPECT_EQ(native("exec_write_transaction", batch({statement(text)})), refusal) << text;
    expect_lan_and_bridge_write(text);
    const std::string token = begin_session();
    EXPECT_EQ(native("tx_execute", in_session(token, text)), refusal) << text;
    EXPECT_EQ(native("tx_commit", {{"token", token}}), "null");
    expect_lan_and_bridge_write(text);
  }
  EXPECT_TRUE(outside_writer_can_write(database()));

  // Reading pragmas, pragma functions and the file's own version fields
  // answer as before.
  EXPECT_EQ(native("exec_write_transaction",
                   batch({statement("PRAGMA user_version = 7"), statement("PRAGMA application_id = 5"),
                          statement("PRAGMA integrity_check")})),
            "null");
  const std::string token = begin_session();
  EXPECT_EQ(native("tx_select", in_session(token, "PRAGMA user_version")), R"([{"user_version":7}])");
  EXPECT_EQ(native("tx_select", in_session(token, "PRAGMA foreign_keys")), R"([{"foreign_keys":1}])");
  EXPECT_EQ(native("tx_select", in_session(token,
                                           "SELECT count(*) AS n FROM pragma_table_info('tabs') "
                                           "WHERE name = 'staff_name'")),
            R"([{"n":1}])");
  EXPECT_EQ(native("tx_select", in_session(token, "PRAGMA table_info(tabs)")).substr(0, 2), "[{");
  EXPECT_EQ(native("tx_execute", in_session(token, "PRAGMA defer_foreign_keys = ON")).substr(0, 3), "[0,");
  EXPECT_EQ(native("tx_rollback", {{"token", token}}), "null");
  // The page's own connection is its own to set.
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "PRAGMA busy_timeout = 15000")), "[0,0]");
}

// The usual table rebuild of a migration carries PRAGMA foreign_keys around
// it; inside the till's transaction SQLite leaves the setting as it is, so
// it runs there as the no-op it is, and the connection keeps enforcing.
TEST_F(InterfaceSql, AMigrationsTableRebuildRunsInABatchAndASession) {
  ASSERT_EQ(native("exec_write_transaction",
                   batch({statement("CREATE TABLE mig_parent (id INTEGER PRIMARY KEY)"),
                          statement("INSERT INTO mig_parent VALUES (1), (2)"),
                          statement("CREATE TABLE mig_child (id INTEGER PRIMARY KEY, parent INTEGER "
                                    "REFERENCES mig_parent(id), v TEXT)"),
                          statement("INSERT INTO mig_child VALUES (1, 1, 'a'), (2, 2, 'b')")})),
            "null");
  // The child table rebuilt with a new column, as SQLite's own guide does it.
  auto rebuild = [](int round) {
    const std::string column = "extra" + std::to_string(round);
    return std::vector<std::string>{
        "PRAGMA foreign_keys = OFF",
        "CREATE TABLE mig_child_new (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES mig_parent(id), "
        "v TEXT NOT NULL, " +
            column + " INTEGER NOT NULL DEFAULT 0)",
        "INSERT INTO mig_child_new (id, parent, v) SELECT id, parent, v FROM mig_child",
        "DROP TABLE mig_child",
        "ALTER TABLE mig_child_new RENAME TO mig_child",
        "PRAGMA foreign_key_check",
        "PRAGMA foreign_keys = ON",
    };
  };
  std::vector<Json> statements;
  for (const std::string& text : rebuild(1)) statements.push_back(statement(text));
  EXPECT_EQ(native("exec_write_transaction", batch(statements)), "null");
  EXPECT_EQ(db_value("SELECT group_concat(v || extra1, ',') FROM (SELECT * FROM mig_child ORDER BY id)"),
            "a0,b0");

  const std::string token = begin_session();
  for (const std::string& text : rebuild(2)) {
    const std::string reply = native("tx_execute", in_session(token, text));
    EXPECT_FALSE(reply.starts_with("error")) << text << ": " << reply;
  }
  EXPECT_EQ(native("tx_select", in_session(token, "PRAGMA foreign_keys")), R"([{"foreign_keys":1}])")
      << "the session's connection still enforces";
  EXPECT_EQ(native("tx_commit", {{"token", token}}), "null");
  EXPECT_EQ(db_value("SELECT group_concat(v || extra2, ',') FROM (SELECT * FROM mig_child ORDER BY id)"),
            "a0,b0");
  EXPECT_EQ(db_value("SELECT count(*) FROM mig_parent"), 2);

  // Every connection of the pool still enforces the keys, and still refuses
  // the settings that would stay with it.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(native("exec_write_transaction",
                     batch({statement("INSERT INTO mig_child (id, parent, v) VALUES (9, 99, 'x')")})),
              "error: error returned from database: (code: 787) FOREIGN KEY constraint failed");
    for (const char* refused : {"PRAGMA synchronous = OFF", "PRAGMA recursive_triggers = 1"}) {
      EXPECT_TRUE(native("exec_write_transaction",
                         batch({statement("PRAGMA foreign_keys = OFF"), statement(refused)}))
                      .starts_with("error: error returned from database: (code: 23) not authorized: PRAGMA "))
          << refused;
    }
  }
  EXPECT_EQ(db_value("SELECT count(*) FROM mig_child"), 2);
  expect_lan_and_bridge_write("a migration's table rebuild");
}

TEST_F(InterfaceSql, TransactionControlInABatchOrASessionIsRefusedAndKeepsNothing) {
  ASSERT_EQ(native("exec_write_transaction",
                   batch({statement("CREATE TABLE batch_t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")})),
            "null");
  const std::string refusal = kControlRefused;
  const Json first = statement("INSERT INTO batch_t (v) VALUES ('first')");
  const Json not_null = statement("INSERT INTO batch_t (v) VALUES (NULL)");
  const Json second = statement("INSERT INTO batch_t (v) VALUES ('second')");
  const std::vector<std::vector<Json>> batches = {
      {first, statement("COMMIT"), not_null},
      {first, statement("END TRANSACTION"), not_null},
      {first, statement("ROLLBACK"), second},
      {first, statement("  -- then\n commit;"), not_null},
      {statement("BEGIN"), first},
  };
  for (const auto& statements : batches) {
    EXPECT_EQ(native("exec_write_transaction", batch(statements)), refusal) << Json(statements).dump();
    EXPECT_EQ(db_value("SELECT count(*) FROM batch_t"), 0) << Json(statements).dump();
  }
  // A savepoint nests inside the batch's transaction and ends nothing.
  EXPECT_EQ(native("exec_write_transaction",
                   batch({statement("SAVEPOINT s"), first, statement("RELEASE s"), not_null}))
                .substr(0, 50),
            "error: error returned from database: (code: 1299) ");
  EXPECT_EQ(db_value("SELECT count(*) FROM batch_t"), 0);
  const std::string token = begin_session();
  EXPECT_EQ(native("tx_execute", in_session(token, first["sql"].get<std::string>())), "[1,1]");
  for (const char* control : {"COMMIT", "END", "ROLLBACK", "BEGIN"}) {
    EXPECT_EQ(native("tx_execute", in_session(token, control)), refusal) << control;
    EXPECT_EQ(native("tx_select", in_session(token, control)), refusal) << control;
  }
  EXPECT_EQ(native("tx_execute", in_session(token, not_null["sql"].get<std::string>())).substr(0, 50),
            "error: error returned from database: (code: 1299) ");
  EXPECT_EQ(db_value("SELECT count(*) FROM batch_t"), 0) << "the session's row is not committed";
  EXPECT_EQ(native("tx_rollback", {{"token", token}}), "null");
  EXPECT_EQ(db_value("SELECT count(*) FROM batch_t"), 0);
  expect_lan_and_bridge_write("transaction control");
}

// Where a statement of the interface runs: a batch and a token-held
// transaction on the shared pool, or the page's own connection.
enum class Entry { batch, session, page };

struct PolicyStep {
  std::string sql;
  std::string reply;  // for a session's or the page's call; a trailing '*' matches the text before it
};

struct PolicyCase {
  PolicyCase(Entry entry, std::vector<PolicyStep> steps, std::string batch_reply = {}, bool commit = true,
             std::string stored = {})
      : entry(entry),
        steps(std::move(steps)),
        batch_reply(std::move(batch_reply)),
        commit(commit),
        stored(std::move(stored)) {}

  Entry entry;
  std::vector<PolicyStep> steps;  // a batch's statements are sent in one call
  std::string batch_reply;
  // The session's end: its COMMIT must answer null after any refusal.
  bool commit;
  // The stored values of policy_t afterwards, in order.
  std::string stored;
};

bool matches(const std::string& reply, const std::string& expected) {
  if (expected.ends_with('*')) return reply.starts_with(expected.substr(0, expected.size() - 1));
  return reply == expected;
}

std::string temp_refusal(std::string_view object) {
  return "error: error returned from database: (code: 23) not authorized: " + std::string(object) +
         " would stay with this shared connection, before the database's own tables, for whoever uses it next";
}

// Whether the machine has the locale `name`.
bool has_locale(const char* name) {
  locale_t locale = ::newlocale(LC_ALL_MASK, name, locale_t{});
  if (locale == locale_t{}) return false;
  ::freelocale(locale);
  return true;
}

class InterfaceSqlPolicy : public InterfaceSql {
 protected:
  // Each case, then a tablet's write that must be answered 201 with its row
  // in the file; at the end the tablets' rows survive a restart of the till.
  void run_policy_table() {
    ASSERT_EQ(
        native("exec_write_transaction", batch({statement("CREATE TABLE policy_t (n INTEGER NOT NULL)")})),
        "null");
    const std::string temp_table = "CREATE TEMP TABLE tabs AS SELECT * FROM main.tabs WHERE 0";
    const std::string temp_view = "CREATE TEMP VIEW tabs AS SELECT * FROM main.tabs";
    const std::string temp_trigger =
        "CREATE TEMP TRIGGER tabs_refused BEFORE INSERT ON main.tabs BEGIN SELECT RAISE(FAIL, 'no'); END";
    const std::string no_savepoint =
        "error: error returned from database: (code: 1) no such savepoint: never_opened";
    const std::vector<PolicyCase> cases = {
        {Entry::batch, {{temp_table, ""}}, temp_refusal("CREATE TEMP TABLE tabs")},
        {Entry::session, {{temp_table, temp_refusal("CREATE TEMP TABLE tabs")}}},
        {Entry::batch, {{temp_view, ""}}, temp_refusal("CREATE TEMP VIEW tabs")},
        {Entry::session, {{temp_view, temp_refusal("CREATE TEMP VIEW tabs")}}},
        {Entry::batch, {{temp_trigger, ""}}, temp_refusal("CREATE TEMP TRIGGER tabs_refused")},
        {Entry::session, {{temp_trigger, temp_refusal("CREATE TEMP TRIGGER tabs_refused")}}},
        // The page's own connection keeps its temp objects, apart from the
        // tablets' work.
        {Entry::page,
         {{temp_table, "[0,0]"},
          {"SELECT count(*) AS n FROM tabs", R"([{"n":0}])"},
          {"DROP TABLE temp.tabs", "[0,0]"},
          {temp_trigger, "[0,0]"}}},
        {Entry::batch,
         {{"INSERT INTO policy_t VALUES (1)", ""},
          {"SAVEPOINT s", ""},
          {"INSERT INTO policy_t VALUES (2)", ""},
          {"ROLLBACK TO s", ""},
          {"RELEASE s", ""},
          {"INSERT INTO policy_t VALUES (3)", ""}},
         "null",
         true,
         "1,3"},
        {Entry::session,
         {{"INSERT INTO policy_t VALUES (4)", "[1,*"},
          {"SAVEPOINT s", "[0,*"},
          {"INSERT INTO policy_t VALUES (5)", "[1,*"},
          {"ROLLBACK TO s", "[0,*"},
          {"RELEASE s", "[0,*"},
          {"RELEASE s", "error: error returned from database: (code: 1) no such savepoint: s"}},
         "",
         true,
         "1,3,4"},
        {Entry::batch, {{"RELEASE never_opened", ""}}, no_savepoint, true, "1,3,4"},
        {Entry::session, {{"RELEASE never_opened", no_savepoint}}, "", true, "1,3,4"},
        {Entry::batch,
         {{"INSERT INTO policy_t VALUES (6)", ""},
          {"commit", ""},
          {"INSERT INTO policy_t VALUES (NULL)", ""}},
         kControlRefused,
         true,
         "1,3,4"},
        {Entry::batch, {{"begin", ""}}, kControlRefused},
        {Entry::batch, {{"INSERT INTO policy_t VALUES (6)", ""}, {"rollback", ""}}, kControlRefused},
        {Entry::batch, {{"end", ""}}, kControlRefused},
        {Entry::session,
         {{"INSERT INTO policy_t VALUES (7)", "[1,*"},
          {"commit", kControlRefused},
          {"end", kControlRefused},
          {"rollback", kControlRefused},
          {"begin", kControlRefused}},
         "",
         false,
         "1,3,4"},
        // The page runs its own transaction.
        {Entry::page,
         {{"DROP TRIGGER temp.tabs_refused", "[0,0]"},
          {"begin", "[0,*"},
          {"INSERT INTO policy_t VALUES (8)", "[1,*"},
          {"commit", "[0,*"}},
         "",
         true,
         "1,3,4,8"},
        {Entry::batch, {{"PRAGMA wal_checkpoint(TRUNCATE)", ""}}, "null"},
        {Entry::session,
         {{"PRAGMA wal_checkpoint(TRUNCATE)",
           "error: error returned from database: (code: 6) database table is locked"},
          {"PRAGMA optimize", "[0,*"},
          {"PRAGMA incremental_vacuum(10)", "[0,*"}}},
        {Entry::page, {{"PRAGMA wal_checkpoint(TRUNCATE)", "[0,*"}}},
        {Entry::batch, {{"PRAGMA optimize", ""}, {"PRAGMA incremental_vacuum(10)", ""}}, "null"},
    };
    std::vector<std::string> tablet_tabs;
    auto tablet_write = [&](const std::string& after) {
      auto reply = api("POST", "/api/tabs", R"({"staffName":"Policy"})");
      ASSERT_EQ(reply.status, 201u) << after << ": " << reply.body;
      const std::string id = Json::parse(reply.body).value("id", "");
      EXPECT_EQ(db_value("SELECT count(*) FROM tabs WHERE id = '" + id + "'"), 1)
          << after << ": not in the file";
      tablet_tabs.push_back(id);
    };
    for (const PolicyCase& c : cases) {
      const std::string name = Json(c.steps.front().sql).dump();
      if (c.entry == Entry::batch) {
        std::vector<Json> statements;
        for (const PolicyStep& step : c.steps) statements.push_back(statement(step.sql));
        const std::string reply = native("exec_write_transaction", batch(statements));
        EXPECT_TRUE(matches(reply, c.batch_reply)) << name << " in a batch answered " << reply;
      } else if (c.entry == Entry::session) {
        const std::string token = begin_session();
        for (const PolicyStep& step : c.steps) {
          const std::string reply = native("tx_execute", in_session(token, step.sql));
          EXPECT_TRUE(matches(reply, step.reply)) << step.sql << " in a session answered " << reply;
        }
        EXPECT_EQ(native(c.commit ? "tx_commit" : "tx_rollback", {{"token", token}}), "null") << name;
      } else {
        for (const PolicyStep& step : c.steps) {
          const bool select = step.sql.starts_with("SELECT");
          const std::string reply =
              page(select ? "plugin:sql|select" : "plugin:sql|execute", page_sql(kEpos, step.sql));
          EXPECT_TRUE(matches(reply, step.reply)) << step.sql << " on the page answered " << reply;
        }
      }
      if (!c.stored.empty()) {
        EXPECT_EQ(db_value("SELECT group_concat(n, ',') FROM (SELECT n FROM policy_t ORDER BY rowid)"),
                  c.stored)
            << name;
      }
      tablet_write(name);
    }
    for (int i = 0; i < 10; ++i) tablet_write("the table's end");

    // What the tablets were answered is in the file, after a restart too.
    ASSERT_TRUE(stop_till(till()));
    TillOptions options;
    options.reuse_root = till().root();
    options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
    for (auto& setting : extra_env()) options.extra_env.push_back(std::move(setting));
    auto again = TillProcess::start(options);
    ASSERT_TRUE(again) << again.error();
    const std::uint16_t port = lan_port(**again);
    ASSERT_NE(port, 0) << (*again)->stderr_text();
    for (const std::string& id : tablet_tabs) {
      auto connection = HttpConnection::open(port);
      ASSERT_TRUE(connection) << connection.error();
      auto reply = connection->request("GET", "/api/tabs/" + id, {{"Authorization", "Bearer " + token()}});
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 200u) << id << ": " << reply->body;
    }
    EXPECT_TRUE(stop_till(**again));
  }
};

TEST_F(InterfaceSqlPolicy, EachStatementIsDecidedByTheAllowlistOfItsConnection) { run_policy_table(); }

// The same under the locale whose case folding once let a lower-case commit
// through.
class InterfaceSqlPolicyInTurkish : public InterfaceSqlPolicy {
 protected:
  static constexpr const char* kTurkish = "tr_TR.UTF-8";
  void SetUp() override {
    if (!has_locale(kTurkish))
      GTEST_SKIP() << kTurkish << " is not installed here (locale -a); scripts/setup makes it";
    InterfaceSqlPolicy::SetUp();
  }
  std::vector<std::pair<std::string, std::string>> extra_env() const override {
    return {{"LANG", kTurkish}, {"LC_ALL", kTurkish}};
  }
};

TEST_F(InterfaceSqlPolicyInTurkish, EachStatementIsDecidedByTheAllowlistOfItsConnection) {
  run_policy_table();
}

// The watchdog's bound for the interface's hold, short enough to wait for.
class PageTransactionLeftOpen : public InterfaceSql {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() const override {
    return {{"TAVOLIN_WRITE_HOLD_MAX_AGE", "1"}};
  }
  void leave_a_page_transaction_open() {
    ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "CREATE TABLE page_t (v TEXT)")), "[0,0]");
    ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN IMMEDIATE")), "[0,0]");
    ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('reloaded')")), "[1,1]");
    ASSERT_FALSE(outside_writer_can_write(database()));
  }
  void expect_the_transaction_ended() {
    // The watchdog passes every 10 s; the page's transaction ends at the
    // first pass after the bound.
    ASSERT_TRUE(wait_for_outside_writer(25s)) << till().stderr_text();
    EXPECT_NE(till().stderr_text().find("Rolling back the page's open transaction on sqlite:epos.db"),
              std::string::npos);
    expect_lan_and_bridge_write("after the watchdog");
    EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 0);
    EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "COMMIT")), kEndedCommit);
    EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "COMMIT")),
              "error: error returned from database: (code: 1) cannot commit - no transaction is active")
        << "the page has ended it";
  }
  void wait_for_the_watchdogs_rollback() {
    const auto give_up = steady::now() + 25s;
    while (steady::now() < give_up &&
           till().stderr_text().find("Rolling back the page's open transaction") == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(till().stderr_text().find("Rolling back the page's open transaction"), std::string::npos);
  }
  static constexpr const char* kEndedRefusal =
      "error: The till rolled back the transaction open on sqlite:epos.db (it held the database longer than "
      "a hold may last); nothing of it was stored, and its statements are refused until the page ends it "
      "with ROLLBACK";
  static constexpr const char* kEndedCommit =
      "error: The till rolled back the transaction open on sqlite:epos.db (it held the database longer than "
      "a hold may last); nothing of it was stored, so it cannot be committed";
};

TEST_F(PageTransactionLeftOpen, WhatCouldStoreTheDeadTransactionIsRefusedUntilThePageEndsIt) {
  leave_a_page_transaction_open();
  wait_for_the_watchdogs_rollback();
  const Json insert = page_sql(kEpos, "INSERT INTO page_t VALUES ('after')");
  struct Case {
    const char* command;
    const char* sql;
    std::string reply;  // a trailing '*' matches the text before it
  };
  // Reads run; what could store a part of the dead transaction does not.
  const Case cases[] = {
      {"plugin:sql|select", "SELECT count(*) AS n FROM page_t", R"([{"n":0}])"},
      {"plugin:sql|execute", "SELECT count(*) AS n FROM page_t", "[0,*"},
      {"plugin:sql|select", "PRAGMA foreign_keys", R"([{"foreign_keys":1}])"},
      {"plugin:sql|execute", "INSERT INTO page_t VALUES ('after')", kEndedRefusal},
      {"plugin:sql|select", "INSERT INTO page_t VALUES ('after') RETURNING v", kEndedRefusal},
      {"plugin:sql|execute", "DELETE FROM page_t", kEndedRefusal},
      {"plugin:sql|execute", "CREATE TABLE other_t (v TEXT)", kEndedRefusal},
      {"plugin:sql|execute", "SAVEPOINT s", kEndedRefusal},
      {"plugin:sql|execute", "ROLLBACK TO s", kEndedRefusal},
      {"plugin:sql|execute", "RELEASE s", kEndedRefusal},
      {"plugin:sql|execute", "PRAGMA user_version = 3", kEndedRefusal},
      {"plugin:sql|execute", "PRAGMA recursive_triggers = 1", kEndedRefusal},
      {"plugin:sql|select", "SELECT count(*) AS n FROM page_t", R"([{"n":0}])"},
  };
  for (const Case& c : cases) {
    const std::string reply = page(c.command, page_sql(kEpos, c.sql));
    EXPECT_TRUE(matches(reply, c.reply)) << c.command << " " << c.sql << " answered " << reply;
  }
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "PRAGMA recursive_triggers")),
            R"([{"recursive_triggers":0}])")
      << "a refused pragma changed nothing";
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "COMMIT")), kEndedCommit);
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "ROLLBACK")),
            "error: error returned from database: (code: 1) cannot rollback - no transaction is active")
      << "the page ended it with its COMMIT";
  EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 0);

  // Its ROLLBACK ends the refusal, and nothing of the dead transaction stays.
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN IMMEDIATE")).substr(0, 3), "[0,");
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('second')")).substr(0, 3),
            "[1,");
  EXPECT_TRUE(wait_for_outside_writer(25s));
  EXPECT_EQ(page("plugin:sql|execute", insert), kEndedRefusal);
  EXPECT_EQ(page("plugin:sql|execute", insert), kEndedRefusal);
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "rollback")).substr(0, 3), "[0,");
  EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 0);
  EXPECT_EQ(page("plugin:sql|execute", insert).substr(0, 3), "[1,");
  EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 1);

  // A page that starts over (reloaded, it never ends the old one) begins
  // its next transaction, which stores as ever.
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN IMMEDIATE")).substr(0, 3), "[0,");
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('third')")).substr(0, 3),
            "[1,");
  EXPECT_TRUE(wait_for_outside_writer(25s));
  EXPECT_EQ(page("plugin:sql|load", {{"db", kEpos}}), "\"sqlite:epos.db\"");
  EXPECT_EQ(page("plugin:sql|execute", insert), kEndedRefusal) << "a second load ends nothing";
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM page_t")), R"([{"n":1}])");
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN")).substr(0, 3), "[0,");
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('over')")).substr(0, 3),
            "[1,");
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('again')")).substr(0, 3),
            "[1,");
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "COMMIT")).substr(0, 3), "[0,");
  EXPECT_EQ(db_value("SELECT group_concat(v, ',') FROM (SELECT v FROM page_t ORDER BY rowid)"),
            "after,over,again");
  EXPECT_EQ(page("plugin:sql|execute", insert).substr(0, 3), "[1,") << "outside a transaction again";
  expect_lan_and_bridge_write("a refused dead transaction");
}

// A select of about a second of the processor's time on this machine.
std::string select_of_about(std::chrono::milliseconds want, const std::function<std::string(Json)>& run) {
  constexpr long long kProbe = 200000;
  auto counting = [](long long n) {
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + std::to_string(n) +
           ") SELECT count(*) AS c FROM r";
  };
  const auto started = steady::now();
  EXPECT_EQ(run(page_sql(kEpos, counting(kProbe))), R"([{"c":200000}])");
  const auto took = std::max<std::chrono::nanoseconds>(steady::now() - started, 1ms);
  return counting(std::max<long long>(1000, kProbe * want.count() * 1000000 / took.count()));
}

TEST_F(PageTransactionLeftOpen, TheRollbackRunsAheadOfThePagesQueuedStatements) {
  // About two seconds inside the page's transaction, which sees its own row;
  // at once after the rollback, which took the row with it. Two rather than
  // one: the probe is timed on a machine whose load may drop afterwards, and
  // at least half the queue must still be waiting when the watchdog passes
  // (every 10 s).
  std::string second =
      select_of_about(2000ms, [&](Json args) { return page("plugin:sql|select", std::move(args)); });
  const std::string bound = "WHERE n < ";
  second.insert(second.find(bound) + bound.size(), "(SELECT count(*) FROM page_t) * ");
  leave_a_page_transaction_open();
  const auto began = steady::now();
  std::vector<Json> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(send_page("queued-" + std::to_string(i), "plugin:sql|select", page_sql(kEpos, second)));
  }
  // A tablet's write waits for the page's write lock, until the watchdog's
  // first pass past the hold's age ends it (every 10 s).
  auto reply = api("POST", "/api/tabs", R"({"staffName":"Meanwhile"})");
  EXPECT_EQ(reply.status, 201u) << reply.body;
  EXPECT_LT(steady::now() - began, 20s) << "the rollback waited behind the queued selects";
  wait_for_the_watchdogs_rollback();
  int after = 0;
  for (const Json& id : ids) {
    if (reply_text(till().reply_to(id, 60s)) == R"([{"c":1}])") ++after;
  }
  EXPECT_GE(after, 20) << "the queued selects ran before the rollback, in the ended transaction";
  EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 0);
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "ROLLBACK")).substr(0, 3), "[0,");
  expect_lan_and_bridge_write("a rollback ahead of the queue");
}

TEST_F(PageTransactionLeftOpen, WithoutTheHoldItIsRolledBackAfterTheHoldsAge) {
  leave_a_page_transaction_open();
  expect_the_transaction_ended();
}

TEST_F(PageTransactionLeftOpen, WithTheHoldItIsRolledBackAsTheWatchdogFreesTheHold) {
  ASSERT_EQ(native("db_write_lock_acquire"), "null");
  leave_a_page_transaction_open();
  expect_the_transaction_ended();
  EXPECT_NE(till().stderr_text().find("Releasing stale frontend database write lock"), std::string::npos);
  EXPECT_EQ(native("db_write_lock_release"), "null");
}

// A consistent read for a report keeps no writer waiting in WAL: the
// watchdog leaves it open past the hold's age, with or without a stale hold,
// and ends only the transaction beside it that holds the writer.
TEST_F(PageTransactionLeftOpen, AReadingTransactionIsLeftOpenAndAWritingOneEnds) {
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "CREATE TABLE report_t (v TEXT)")), "[0,0]");
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "with a stale hold" : "without a hold");
    const std::string other = std::string("sqlite:other-") + (hold ? "held" : "free") + ".db";
    ASSERT_EQ(page("plugin:sql|load", {{"db", other}}), "\"" + other + "\"");
    ASSERT_EQ(page("plugin:sql|execute", page_sql(other, "CREATE TABLE w (v TEXT)")), "[0,0]");
    const std::int64_t before = db_value("SELECT count(*) FROM report_t").get<std::int64_t>();
    const std::string count = R"([{"n":)" + std::to_string(before) + "}]";

    ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN")).substr(0, 3), "[0,");
    ASSERT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM report_t")), count);
    ASSERT_EQ(native("exec_write_transaction", batch({statement("INSERT INTO report_t VALUES ('later')")})),
              "null")
        << "a reading transaction keeps no writer waiting";
    if (hold) {
      ASSERT_EQ(native("db_write_lock_acquire"), "null");
    }
    ASSERT_EQ(page("plugin:sql|execute", page_sql(other, "BEGIN IMMEDIATE")), "[0,0]");
    ASSERT_EQ(page("plugin:sql|execute", page_sql(other, "INSERT INTO w VALUES ('written')")), "[1,1]");

    // The writing one began after the reading one and has passed the age.
    const std::string ended = "Rolling back the page's open transaction on " + other;
    const auto give_up = steady::now() + 25s;
    while (steady::now() < give_up && till().stderr_text().find(ended) == std::string::npos) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(till().stderr_text().find(ended), std::string::npos);
    EXPECT_EQ(till().stderr_text().find("Rolling back the page's open transaction on sqlite:epos.db"),
              std::string::npos);
    EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM report_t")), count)
        << "still the report's snapshot";
    EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "COMMIT")).substr(0, 3), "[0,");
    EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM report_t")),
              R"([{"n":)" + std::to_string(before + 1) + "}]");
    EXPECT_EQ(page("plugin:sql|execute", page_sql(other, "INSERT INTO w VALUES ('after')")),
              "error: The till rolled back the transaction open on " + other +
                  " (it held the database longer than a hold may last); nothing of it was stored, and its "
                  "statements are refused until the page ends it with ROLLBACK");
    EXPECT_EQ(page("plugin:sql|execute", page_sql(other, "ROLLBACK")).substr(0, 3), "[0,");
    if (hold) {
      EXPECT_NE(till().stderr_text().find("Releasing stale frontend database write lock"), std::string::npos);
      EXPECT_EQ(native("db_write_lock_release"), "null");
    }
  }
  expect_lan_and_bridge_write("a reading transaction left open");
}

// A statement time limit short enough to wait for.
class RunawayStatement : public InterfaceSql {
 protected:
  std::vector<std::pair<std::string, std::string>> extra_env() const override {
    return {{"TAVOLIN_STATEMENT_TIME_LIMIT_MS", "300"}};
  }
  static constexpr const char* kStopped =
      "error: error returned from database: (code: 9) interrupted: the statement ran past its limit of 300 ms "
      "of processor time";
};

TEST_F(RunawayStatement, ABatchIsStoppedAndRolledBackAndTheLanWritesMeanwhile) {
  ASSERT_EQ(native("exec_write_transaction", batch({statement("CREATE TABLE run_t (v TEXT)")})), "null");
  auto id = till().send_call("exec_write_transaction",
                             batch({statement("INSERT INTO run_t VALUES ('kept?')"), statement(kRunaway)}));
  ASSERT_TRUE(id) << id.error();
  // Behind the batch on the writer lock, answered once the batch is stopped.
  auto reply = api("POST", "/api/tabs", R"({"staffName":"Meanwhile"})");
  EXPECT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply_text(till().reply_to(*id, 30s)), kStopped);
  EXPECT_EQ(db_value("SELECT count(*) FROM run_t"), 0);
  expect_lan_and_bridge_write("a stopped batch");
}

TEST_F(RunawayStatement, ASessionsStatementIsStoppedAndEndsTheSession) {
  const std::string token = begin_session();
  ASSERT_EQ(native("tx_execute", in_session(token, "CREATE TABLE run_t (v TEXT)")).substr(0, 3), "[0,");
  auto id = till().send_call("tx_select", in_session(token, kRunaway));
  ASSERT_TRUE(id) << id.error();
  auto reply = api("POST", "/api/tabs", R"({"staffName":"Meanwhile"})");
  EXPECT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply_text(till().reply_to(*id, 30s)), kStopped);
  EXPECT_EQ(native("tx_commit", {{"token", token}}), "error: No active transaction session");
  EXPECT_EQ(db_value("SELECT count(*) FROM sqlite_schema WHERE name = 'run_t'"), 0);
  expect_lan_and_bridge_write("a stopped session");
}

// A batch, or a session, of statements each well inside the limit holds the
// writer lock for about the limit of them all, not for their sum.
class LongBatch : public InterfaceSql {
 protected:
  static constexpr auto kLimit = 1500ms;
  std::vector<std::pair<std::string, std::string>> extra_env() const override {
    return {{"TAVOLIN_STATEMENT_TIME_LIMIT_MS", std::to_string(kLimit.count())}};
  }
  static constexpr const char* kStopped =
      "error: error returned from database: (code: 9) interrupted: the statement ran past its limit of 1500 "
      "ms of processor time";
  // A tablet's write while `id` holds the writer lock: answered within about
  // the limit, and the work behind `id` stopped by it.
  void expect_a_tablet_write_within_the_limit(const Json& id) {
    const auto asked = steady::now();
    auto reply = api("POST", "/api/tabs", R"({"staffName":"Meanwhile"})");
    EXPECT_EQ(reply.status, 201u) << reply.body;
    EXPECT_LT(steady::now() - asked, kLimit * 6) << "the writer lock was held for the whole batch";
    EXPECT_EQ(reply_text(till().reply_to(id, 60s)), kStopped);
  }
};

TEST_F(LongBatch, ABatchOfShortStatementsIsStoppedAtTheLimitOfThemAll) {
  ASSERT_EQ(native("exec_write_transaction", batch({statement("CREATE TABLE run_t (v TEXT)")})), "null");
  const std::string short_one =
      select_of_about(kLimit / 4, [&](Json args) { return page("plugin:sql|select", std::move(args)); });
  std::vector<Json> statements = {statement("INSERT INTO run_t VALUES ('kept?')")};
  for (int i = 0; i < 60; ++i) statements.push_back(statement(short_one));
  auto id = till().send_call("exec_write_transaction", batch(statements));
  ASSERT_TRUE(id) << id.error();
  std::this_thread::sleep_for(100ms);  // the batch has the lock
  expect_a_tablet_write_within_the_limit(*id);
  EXPECT_EQ(db_value("SELECT count(*) FROM run_t"), 0);
  expect_lan_and_bridge_write("a long batch");
}

TEST_F(LongBatch, ASessionsShortStatementsAreStoppedAtTheLimitOfThemAll) {
  const std::string short_one =
      select_of_about(kLimit / 4, [&](Json args) { return page("plugin:sql|select", std::move(args)); });
  const std::string token = begin_session();
  ASSERT_EQ(native("tx_execute", in_session(token, "CREATE TABLE run_t (v TEXT)")).substr(0, 3), "[0,");
  std::vector<Json> ids;
  for (int i = 0; i < 60; ++i) {
    auto id = till().send_call("tx_select", in_session(token, short_one));
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  std::this_thread::sleep_for(100ms);
  const auto asked = steady::now();
  auto reply = api("POST", "/api/tabs", R"({"staffName":"Meanwhile"})");
  EXPECT_EQ(reply.status, 201u) << reply.body;
  EXPECT_LT(steady::now() - asked, kLimit * 6) << "the session held the writer lock for all its statements";
  int stopped = 0;
  for (const Json& id : ids) {
    const std::string text = reply_text(till().reply_to(id, 60s));
    if (text == kStopped) ++stopped;
    EXPECT_TRUE(text == kStopped || text.starts_with("[{") || text == "error: No active transaction session")
        << text;
  }
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(native("tx_commit", {{"token", token}}), "error: No active transaction session");
  EXPECT_EQ(db_value("SELECT count(*) FROM sqlite_schema WHERE name = 'run_t'"), 0);
  expect_lan_and_bridge_write("a long session");
}

TEST_F(InterfaceSql, AnAnswerPastTheBoundIsRefusedAndTheTillGoesOn) {
  const std::string too_large =
      "error: The answer is larger than 16777216 bytes of JSON, the most one answer may hold; select fewer "
      "rows, or large values in pieces (substr)";
  // A large value, through both entries that answer rows, and many rows.
  const std::string blob = "SELECT zeroblob(100000000) AS b";
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, blob), 60s), too_large);
  const std::string token = begin_session();
  EXPECT_EQ(native("tx_select", in_session(token, blob), 60s), too_large);
  EXPECT_EQ(native("tx_rollback", {{"token", token}}), "null");
  const std::string rows =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5000000) SELECT n FROM r";
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, rows), 60s), too_large);
  expect_lan_and_bridge_write("answers past the bound");
  // Below the bound an answer is whole.
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT length(zeroblob(5000000)) AS n")),
            R"([{"n":5000000}])");
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT zeroblob(1000000) AS b"), 60s).size(),
            std::string(R"([{"b":[]}])").size() + 2 * 1000000 - 1);
}

TEST_F(RunawayStatement, ThePagesStatementsAreStoppedAndNeverTakeTheLansThreads) {
  std::vector<std::string> dbs;
  for (int i = 0; i < 9; ++i) {
    dbs.push_back("sqlite:runaway-" + std::to_string(i) + ".db");
    ASSERT_EQ(page("plugin:sql|load", {{"db", dbs.back()}}), "\"" + dbs.back() + "\"");
  }
  // The page's transaction on epos.db goes with its stopped statement.
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "CREATE TABLE page_t (v TEXT)")), "[0,0]");
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "BEGIN IMMEDIATE")), "[0,0]");
  ASSERT_EQ(page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('gone')")), "[1,1]");
  std::vector<Json> ids;
  ids.push_back(send_page("runaway-epos", "plugin:sql|select", page_sql(kEpos, kRunaway)));
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    ids.push_back(send_page("runaway-" + std::to_string(i), "plugin:sql|select", page_sql(dbs[i], kRunaway)));
  }
  // Reads need the database's pool, which the page's statements do not use.
  const auto asked = steady::now();
  auto read = api("GET", "/api/tabs");
  EXPECT_EQ(read.status, 200u) << read.body;
  EXPECT_LT(steady::now() - asked, 5s);
  for (const Json& id : ids) EXPECT_EQ(reply_text(till().reply_to(id, 60s)), kStopped) << id;
  expect_lan_and_bridge_write("stopped page statements");
  EXPECT_EQ(db_value("SELECT count(*) FROM page_t"), 0);
  // The rest of the stopped transaction is refused until the page ends it;
  // reads run meanwhile.
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM page_t")), R"([{"n":0}])");
  EXPECT_EQ(
      page("plugin:sql|execute", page_sql(kEpos, "INSERT INTO page_t VALUES ('rest')")),
      "error: The till rolled back the transaction open on sqlite:epos.db (a statement in it ran past its "
      "time limit); nothing of it was stored, and its statements are refused until the page ends it with "
      "ROLLBACK");
  EXPECT_EQ(page("plugin:sql|execute", page_sql(kEpos, "ROLLBACK")).substr(0, 3), "[0,");
  EXPECT_EQ(page("plugin:sql|select", page_sql(kEpos, "SELECT count(*) AS n FROM page_t")), R"([{"n":0}])");
}

// The till under a limit on its address space, asked by many bridge clients
// at once for answers that each fit the bound on an answer but together do
// not fit the memory: a command that cannot get its memory is answered with
// an error, and the till serves on.
//
// A build with sanitizers reserves far more address space than any such
// limit (its shadow memory), so there the test runs the till named by
// TAVOLIN_UNSANITIZED_BINARY (CI gives it the till built for `scripts/run`),
// and skips itself without one.
namespace memory_limit {

// The till to run, or none when this build cannot run it under the limit.
std::optional<std::filesystem::path> unsanitized_till() {
  if (const char* named = std::getenv("TAVOLIN_UNSANITIZED_BINARY"); named != nullptr && *named != '\0') {
    return std::filesystem::absolute(named);
  }
#ifdef TAVOLIN_SANITIZED
  return std::nullopt;
#else
  return std::filesystem::path(TAVOLIN_BINARY);
#endif
}

constexpr std::string_view kLargeAnswer = "SELECT randomblob(8000000) AS b";

// What one client was answered: "ok", "error: ..." or why there was no
// answer line at all.
struct Outcome {
  std::string what;
  bool answered = false;
};

// One call on `client`, waiting as long as a till short of memory may take.
Outcome call_on(platform::BridgeClient& client, int id, std::string_view cmd, const Json& args) {
  if (auto sent = client.send_line(platform::command_line(id, cmd, args)); !sent)
    return {"send: " + sent.error()};
  for (;;) {
    auto line = client.read_line(120s);
    if (!line) return {"read: " + line.error()};
    if (!*line) return {"no answer in time"};
    auto incoming = platform::parse_bridge_incoming(**line);
    auto* reply = std::get_if<platform::BridgeReply>(&incoming);
    if (reply == nullptr || reply->id != id) continue;
    if (!reply->result) return {"error: " + reply->result.error(), true};
    return {"ok", true};
  }
}

// The three ways the interface reads rows: its own connection to epos.db,
// its own connection to a database of its own, and the token-held
// transaction on the till's pool.
Outcome ask_large_answer(const std::filesystem::path& socket, int client_number) {
  auto client = platform::BridgeClient::connect(socket);
  if (!client) return {"connect: " + client.error()};
  switch (client_number % 3) {
    case 0:
      return call_on(*client, 1, "plugin:sql|select", {{"db", "sqlite:epos.db"}, {"query", kLargeAnswer}});
    case 1: {
      const std::string db = "sqlite:page" + std::to_string(client_number) + ".db";
      auto loaded = call_on(*client, 1, "plugin:sql|load", {{"db", db}});
      if (loaded.what != "ok") return loaded;
      return call_on(*client, 2, "plugin:sql|select", {{"db", db}, {"query", kLargeAnswer}});
    }
    default: {
      if (auto sent = client->send_line(platform::command_line(1, "tx_begin", Json::object())); !sent) {
        return {"send: " + sent.error()};
      }
      auto line = client->read_line(120s);
      if (!line || !*line) return {"no answer to tx_begin"};
      auto incoming = platform::parse_bridge_incoming(**line);
      auto* reply = std::get_if<platform::BridgeReply>(&incoming);
      if (reply == nullptr) return {"not a reply: " + **line};
      if (!reply->result) return {"error: " + reply->result.error(), true};
      const Json* token = std::get_if<Json>(&*reply->result);
      if (token == nullptr) return {"no token"};
      // Another client's tx_begin may have ended this session first: its
      // answer is an error line then, as good as rows here.
      auto selected = call_on(*client, 2, "tx_select",
                              {{"token", *token}, {"sql", kLargeAnswer}, {"params", Json::array()}});
      // The session holds the writer lock until it ends.
      (void)call_on(*client, 3, "tx_rollback", {{"token", *token}});
      return selected;
    }
  }
}

}  // namespace memory_limit

TEST(MemoryLimit, ClientsAskingMoreThanFitsAreAnsweredAndTheTillServesOn) {
  const auto binary = memory_limit::unsanitized_till();
  if (!binary) GTEST_SKIP() << "needs a till built without sanitizers (TAVOLIN_UNSANITIZED_BINARY)";
  TillOptions options;
  options.binary = *binary;
  options.address_space_limit = std::size_t{1536} << 20;
  options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
  options.start_timeout = 60s;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  ASSERT_TRUE(settle_server_state(t, 60s)) << t.stderr_text();

  constexpr int kClients = 12;
  const auto socket = t.data_dir() / "shell.sock";
  std::vector<memory_limit::Outcome> outcomes(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { outcomes[i] = memory_limit::ask_large_answer(socket, i); });
    }
  }
  ASSERT_FALSE(t.wait_exit(0ms)) << "the till ended under the load: " << t.stderr_text().substr(0, 4000);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(outcomes[i].answered) << "client " << i << ": " << outcomes[i].what;
  }
  // Served on: a small command, and a small answer of each kind of rows.
  run_cases(
      t,
      {{"plugin:sql|select", {{"db", "sqlite:epos.db"}, {"query", "SELECT 1 AS n"}}, R"([{"n":1}])"},
       {"exec_write_transaction",
        {{"statements", Json::array({{{"sql", "CREATE TABLE after_load (n)"}, {"params", Json::array()}}})}},
        "null"}});
  EXPECT_TRUE(t.call("get_pairing_code", Json::object(), 30s)) << t.stderr_text().substr(0, 4000);
}

}  // namespace
}  // namespace tavolin::testing
