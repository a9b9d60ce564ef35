/*
 * Tests how a LAN mutation is answered, guarded, committed and then viewed. Most tests wrap
 * run_mutation or run_mutation_with_view in a coroutine, hand it a plan and a change, and compare
 * the status and body that come back. The database tests share the fixture's state(), above all
 * its pool and db_write_lock, and read results back through connect(), which sees committed data
 * only. Tests that need several changes in one commit keep a fixed order: take the lock, spawn the
 * tasks, io.poll() so that each change queues, release the lock, then io.run().
 */
#include "server/routes/core/mutations.h"

#include "common/log.h"
#include "server/routes/venue_fixture.h"
#include "shell/tx_session.h"
#include "support/async_test.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavolin::server {
namespace {

using testing::run_async;

// The part of a Response that the tests compare. A value-initialised Answer has status 0, which no
// server answer here uses, so a slot that was never filled stands out.
struct Answer {
  unsigned status;
  std::string body;
};

Answer answer_of(const Response& response) { return {response.status, response.body}; }

// The expected body for an error text, which stands under both keys. Going through write_json
// escapes quotes in the text just as for any other Json value.
std::string error_body(std::string_view text) {
  Json body = {{"error", text}, {"message", text}};
  return write_json(body);
}

// A category counts only at the very start of the text, with its exact case and its colon: "Not
// found" without the colon and " Invalid:" with a leading blank both end as 500. "Unavailable:" is
// different, as it is found anywhere and decides the text even after another category, so
// "Conflict: and Unavailable: too" gives 409 with kSoldOutText.
TEST(LanErrorResponse, MapsCategoriesAndHidesEverythingElse) {
  // The database layer puts its own words in front of the message, so the category stands in the
  // middle of the text. A check of the prefix alone would answer 500 here.
  constexpr std::string_view kTrigger =
      "error returned from database: (code: 1811) Unavailable: Soup is sold out";
  struct Case {
    std::string text;
    unsigned status;
    std::string answer;
    // True for the texts that belong to no category. The client then gets only kSaveFailedText,
    // and the log is the one place that keeps the real text.
    bool logged;
  };
  const Case cases[] = {
      {"Conflict: this bill is already paid", 409, "Conflict: this bill is already paid", false},
      {"Conflict:x", 409, "Conflict:x", false},
      {"Invalid:", 400, "Invalid:", false},
      {"Invalid: apply discounts at the till", 400, "Invalid: apply discounts at the till", false},
      {"Not found: tab", 404, "Not found: tab", false},
      {"Conflict: and Unavailable: too", 409, std::string(kSoldOutText), false},
      {std::string(kTrigger), 409, std::string(kSoldOutText), false},
      {"unavailable: lower case", 500, std::string(kSaveFailedText), true},
      {"Not found", 500, std::string(kSaveFailedText), true},
      {"conflict: lower case", 500, std::string(kSaveFailedText), true},
      {" Invalid: leading blank", 500, std::string(kSaveFailedText), true},
      {"", 500, std::string(kSaveFailedText), true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that a record from an earlier case can't count towards the
    // single record expected below.
    LogCapture log;
    Response response = lan_error_response(c.text);
    EXPECT_EQ(response.status, c.status) << c.text;
    EXPECT_EQ(response.body, error_body(c.answer)) << c.text;
    EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json") << c.text;
    auto records = log.records();
    if (c.logged) {
      // ASSERT rather than EXPECT, because records[0] is read next and must exist.
      ASSERT_EQ(records.size(), 1u) << c.text;
      EXPECT_EQ(records[0].level, LogLevel::error);
      EXPECT_EQ(records[0].target, kMutationLogTarget);
      EXPECT_EQ(records[0].message, "LAN mutation failed: " + c.text);
    } else {
      EXPECT_TRUE(records.empty()) << c.text;
    }
  }
}

// Item errors share the categories, but a text outside them reaches the client unchanged with 500
// and is not logged. An empty text therefore gives a body with two empty strings, where
// lan_error_response would answer kSaveFailedText.
TEST(ItemErrorResponse, MapsCategoriesAndPassesEverythingElseThrough) {
  struct Case {
    std::string text;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"Quantity must be greater than 0", 500, "Quantity must be greater than 0"},
      {"Not found: item on this tab", 404, "Not found: item on this tab"},
      {"x Unavailable: y", 409, std::string(kSoldOutText)},
      {"", 500, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Response response = item_error_response(c.text);
    EXPECT_EQ(response.status, c.status) << c.text;
    EXPECT_EQ(response.body, error_body(c.answer)) << c.text;
    EXPECT_TRUE(log.records().empty()) << c.text;
  }
}

// Sends one change at a time through run_mutation and waits for its answer on the test thread. The
// static helpers build the change, so that a test can pair any tab guard with any check made
// inside the transaction.
class MutationGuards : public testing::VenueFixture {
 protected:
  using Check = std::function<std::expected<void, Failure>(Connection&)>;

  // run_mutation behind ensure_tab_open, then `check` as the change; the
  // refusal's answer, or 200 with an empty body when everything passed.
  Answer guarded(std::string tab_id, Check check) {
    // The closure has a name so that it lives until run_async has returned. A coroutine lambda
    // reads its captures through the closure object, and a closure destroyed before the coroutine
    // resumed would leave them dangling. It is mutable because `check` is moved out of it.
    auto task = [this, tab_id = std::move(tab_id),
                 check = std::move(check)]() mutable -> boost::asio::awaitable<Answer> {
      MutationPlan plan{Guard::tab_open(tab_id)};
      auto done = co_await run_mutation(state(), std::move(plan), std::move(check));
      // The error side already holds the finished response, with the failure policy of the plan
      // applied. This plan names none, so the default policy is what these tests see.
      if (!done) co_return answer_of(done.error());
      co_return Answer{200, ""};
    };
    return run_async(task());
  }

  // A change that always succeeds, so that any refusal must come from the tab guard.
  static Check nothing() {
    return [](Connection&) -> std::expected<void, Failure> { return {}; };
  }
  // The ids are captured by value, since the check runs after this function has returned and its
  // parameters are gone.
  static Check item(std::string tab_id, std::string item_id) {
    return [tab_id, item_id](Connection& conn) { return ensure_item_editable(conn, tab_id, item_id); };
  }
  static Check bill(std::string tab_id, std::string bill_id) {
    return [tab_id, bill_id](Connection& conn) { return ensure_bill_open(conn, tab_id, bill_id); };
  }
};

TEST_F(MutationGuards, RefuseClosedTabsPaidBillsAndItemsInKitchenDelivery) {
  // The rows cover cases that the tests below can't take from the fixture: a tab whose status is
  // spelled "open" in lower case, an item on a paid bill, an item whose bill id matches no bill,
  // and a tab with a kitchen request in Processing.
  run_sql(R"sql(
    INSERT INTO tabs (id, staff_name, status, created_at, updated_at) VALUES ('tab-l', 'L', 'open', 'x', 'x');
    INSERT INTO tab_items (id, tab_id, name, bill_id) VALUES ('item-p', 'tab-a', 'On paid bill', 'bill-2');
    INSERT INTO tab_items (id, tab_id, name, bill_id) VALUES ('item-g', 'tab-a', 'Bill gone', 'gone');
    INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-c', 'Processing');
    INSERT INTO tab_items (id, tab_id, name) VALUES ('item-c', 'tab-c', 'In the kitchen');
  )sql");
  const std::string kitchen = "Conflict: kitchen delivery is in progress; wait before editing items";
  const std::string closed = "Conflict: this tab has been closed on another device";
  struct Case {
    const char* name;
    Answer answer;
    Answer expected;
  };
  // Each answer is computed while the array is built, in the order written, so every mutation has
  // run before the first expectation is checked. "lower-case open" shows that the status is
  // compared with its case. "kitchen first" names an item that doesn't exist and still gets the
  // kitchen conflict, so that check comes before the item lookup.
  const Case cases[] = {
      {"open tab", guarded("tab-a", nothing()), {200, ""}},
      {"unknown tab", guarded("nope", nothing()), {404, error_body("Not found: tab")}},
      {"closed tab", guarded("tab-b", nothing()), {409, error_body(closed)}},
      {"lower-case open", guarded("tab-l", nothing()), {409, error_body(closed)}},
      {"item without bill", guarded("tab-a", item("tab-a", "item-2")), {200, ""}},
      {"item on open bill", guarded("tab-a", item("tab-a", "item-1")), {200, ""}},
      {"item on paid bill",
       guarded("tab-a", item("tab-a", "item-p")),
       {409, error_body("Conflict: this bill is already paid")}},
      {"item whose bill is gone",
       guarded("tab-a", item("tab-a", "item-g")),
       {404, error_body("Not found: bill on this tab")}},
      {"deleted item",
       guarded("tab-a", item("tab-a", "item-3")),
       {404, error_body("Not found: item on this tab")}},
      {"item of another tab",
       guarded("tab-a", item("tab-a", "item-9")),
       {404, error_body("Not found: item on this tab")}},
      {"kitchen first, even for no item",
       guarded("tab-c", item("tab-c", "nope")),
       {409, error_body(kitchen)}},
      {"paid bill",
       guarded("tab-a", bill("tab-a", "bill-2")),
       {409, error_body("Conflict: this bill is already paid")}},
      {"bill of another tab",
       guarded("tab-a", bill("tab-a", "bill-3")),
       {404, error_body("Not found: bill on this tab")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.expected.status) << c.name;
    EXPECT_EQ(c.answer.body, c.expected.body) << c.name;
  }
  // Most of the cases were refused, and a refusal has to give the lock back just as a commit does.
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

// What blocks is the status of the request, not its presence: Processing refuses in the test
// above, while Failed lets the change through. The item has no bill, so no bill check can refuse
// it in its place.
TEST_F(MutationGuards, KitchenRequestInAnotherStatusDoesNotBlock) {
  run_sql("INSERT INTO kitchen_requests (tab_id, status) VALUES ('tab-a', 'Failed')");
  auto answer = guarded("tab-a", item("tab-a", "item-2"));
  EXPECT_EQ(answer.status, 200u) << answer.body;
}

TEST_F(MutationGuards, FailureAfterAWriteLeavesNothingAndFreesTheLock) {
  // The update succeeds before the refusal, because bill-2 is already paid. Without a rollback the
  // notes would hold 'changed' afterwards. A failed update would come back as a database failure
  // instead, and its status would differ from the 409 expected below.
  auto write_then_refuse = [](Connection& conn) -> std::expected<void, Failure> {
    auto written = conn.execute("UPDATE tabs SET notes = 'changed' WHERE id = 'tab-a'");
    if (!written) return std::unexpected(Failure::database(written.error()));
    return ensure_bill_open(conn, "tab-a", "bill-2");
  };
  auto answer = guarded("tab-a", write_then_refuse);
  EXPECT_EQ(answer.status, 409u);
  auto notes = connect().query_optional("SELECT notes FROM tabs WHERE id = 'tab-a'");
  // The outer value tells whether the query ran and the inner one whether it found a row. Both
  // must hold before the double dereference that follows.
  ASSERT_TRUE(notes && *notes);
  EXPECT_TRUE((*notes)->is_null(std::size_t{0}));
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

TEST_F(MutationGuards, CommittedChangeStaysAndTheNextWriterGetsTheLock) {
  auto write = [](Connection& conn) -> std::expected<void, Failure> {
    auto written = conn.execute("UPDATE tabs SET notes = 'kept' WHERE id = 'tab-a'");
    if (!written) return std::unexpected(Failure::database(written.error()));
    return {};
  };
  EXPECT_EQ(guarded("tab-a", write).status, 200u);
  // A second mutation right after the first. It could not finish if the commit had kept the lock.
  EXPECT_EQ(guarded("tab-a", nothing()).status, 200u);
  auto notes = connect().query_optional("SELECT notes FROM tabs WHERE id = 'tab-a'");
  ASSERT_TRUE(notes && *notes);
  EXPECT_EQ((*notes)->get_text(0).value_or(""), "kept");
}

TEST_F(MutationGuards, DatabaseFailureInTheGuardIsHiddenAndLogged) {
  // Without the table, the query for kitchen requests fails inside the mutation. The client sees
  // only kSaveFailedText, while the SQL text goes to the log.
  run_sql("DROP TABLE kitchen_requests");
  LogCapture log;
  auto answer = guarded("tab-a", item("tab-a", "item-1"));
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, error_body(kSaveFailedText));
  EXPECT_TRUE(log.contains(
      "LAN mutation failed: error returned from database: (code: 1) no such table: kitchen_requests"));
}

// require_open_tab takes no change and answers in texts of its own: "Not found" and a sentence
// without the "Conflict:" prefix, where the guard of run_mutation says "Not found: tab" and
// "Conflict: this tab has been closed on another device". A caller can't swap one for the other
// without changing what clients read.
TEST_F(MutationGuards, RequireOpenTabReadsCommittedStateOnly) {
  run_sql(
      "INSERT INTO tabs (id, staff_name, status, created_at, updated_at) VALUES ('tab-l', 'L', 'open', 'x', 'x')");
  struct Case {
    const char* tab_id;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"tab-a", 200, ""},
      {"nope", 404, error_body("Not found")},
      {"tab-b", 409, error_body("This tab has been closed on another device.")},
      {"tab-l", 409, error_body("This tab has been closed on another device.")},
  };
  for (const auto& c : cases) {
    auto result = run_async(require_open_tab(state(), c.tab_id));
    Answer answer = result ? Answer{200, ""} : answer_of(result.error());
    EXPECT_EQ(answer.status, c.status) << c.tab_id;
    EXPECT_EQ(answer.body, c.body) << c.tab_id;
  }
  // Comes last in this test, since the tabs table is gone from here on. The SQL error reaches the
  // body as it is, unlike a failure inside run_mutation under the default policy.
  run_sql("ALTER TABLE tabs RENAME TO old_tabs");
  auto result = run_async(require_open_tab(state(), "tab-a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(answer_of(result.error()).body,
            error_body("error returned from database: (code: 1) no such table: tabs"));
}

// The change, then its view on the same connection once the lock is free;
// a failure is answered as run_mutation answers it and shows no view.
TEST_F(MutationGuards, AChangeWithItsViewReadsTheCommitAfterFreeingTheLock) {
  using Load = std::function<std::expected<Json, std::string>(Connection&)>;
  // The counterpart of `guarded` for a change with a view. The view answers 201 when it could
  // load, so its answer can't be mistaken for the plain 200 of the other helper.
  auto viewed = [this](std::string tab_id, Check change, Load load) {
    auto task = [this, tab_id = std::move(tab_id), change = std::move(change),
                 load = std::move(load)]() mutable -> boost::asio::awaitable<Answer> {
      MutationPlan plan{Guard::tab_open(tab_id)};
      // Turns a Load into the view that run_mutation_with_view expects. A load that fails becomes
      // a 500 response built by the view itself, and so arrives on the success side of `done`: by
      // then the change is committed and the view can no longer refuse it.
      auto view = [load = std::move(load)](Connection& conn) -> Response {
        auto loaded = load(conn);
        if (!loaded) return json_error(500, loaded.error());
        return Response::json(201, *loaded);
      };
      auto done =
          co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
      co_return done ? answer_of(*done) : answer_of(done.error());
    };
    return run_async(task());
  };
  auto write = [](Connection& conn) -> std::expected<void, Failure> {
    auto written = conn.execute("UPDATE tabs SET notes = 'seen' WHERE id = 'tab-a'");
    if (!written) return std::unexpected(Failure::database(written.error()));
    return {};
  };
  // Starts as true, so that a view that never ran also fails the expectation below.
  bool locked_during_view = true;
  auto notes = [&](Connection& conn) -> std::expected<Json, std::string> {
    locked_during_view = state().db_write_lock->is_locked();
    auto row = conn.query_optional("SELECT notes FROM tabs WHERE id = 'tab-a'");
    if (!row) return std::unexpected(row.error());
    return Json{{"notes", (*row)->get_text(0).value_or("?")}};
  };
  auto answer = viewed("tab-a", write, notes);
  EXPECT_EQ(answer.status, 201u);
  EXPECT_EQ(answer.body, R"({"notes":"seen"})");
  EXPECT_FALSE(locked_during_view);

  struct Case {
    const char* name;
    Answer answer;
    Answer expected;
  };
  auto unreadable = [](Connection&) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("Tab not found"));
  };
  // The first two cases pass a view that could read the notes. Getting the refusal and not a 201
  // shows that the view's answer was not used.
  const Case cases[] = {
      {"refused by the guard",
       viewed("tab-b", write, notes),
       {409, error_body("Conflict: this tab has been closed on another device")}},
      {"refused by the change",
       viewed("tab-a", bill("tab-a", "bill-2"), notes),
       {409, error_body("Conflict: this bill is already paid")}},
      {"view not readable", viewed("tab-a", nothing(), unreadable), {500, error_body("Tab not found")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.expected.status) << c.name;
    EXPECT_EQ(c.answer.body, c.expected.body) << c.name;
  }
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

// Changes that reach the writer while it is busy are written in one commit.
// `together` queues every change while the test holds the writer lock and
// lets them go at once, so they form one batch.
class GroupCommit : public testing::VenueFixture {
 protected:
  using Change = std::function<std::expected<void, Failure>(Connection&)>;

  // One entry for `together`. The defaults let a test write {mark("a")} for an ordinary change in
  // a transaction that announces nothing.
  struct Queued {
    Change change;
    MutationForm form = MutationForm::transaction;
    std::optional<PosEvent> announce = std::nullopt;
  };
  // What the caller of one change got. When the change threw, `answer` keeps its initial status 0
  // and empty body.
  struct Outcome {
    Answer answer;
    bool threw = false;
  };

  // The base class goes first, because run_sql needs the database it sets up. The primary key on
  // marks is what makes a repeated mark fail.
  void SetUp() override {
    VenueFixture::SetUp();
    run_sql("CREATE TABLE marks (id TEXT PRIMARY KEY)");
  }

  // Each change under FailurePolicy::verbatim; `on_resume(i)` runs on the
  // test thread as change i's caller goes on.
  std::vector<Outcome> together(std::vector<Queued> queued,
                                std::function<void(std::size_t)> on_resume = nullptr) {
    // Only the test thread runs this context, so callers resume one after the other and `outcomes`
    // needs no mutex. Changes may run on other threads, which is why flags set inside them are
    // atomic in the tests.
    boost::asio::io_context io;
    std::vector<Outcome> outcomes(queued.size());
    auto hold = state().db_write_lock->try_lock();
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function
    // returns one.
    EXPECT_TRUE(hold.has_value());
    for (std::size_t i = 0; i < queued.size(); ++i) {
      // Captures the local vectors by reference, which holds because io.run() below returns only
      // when the last of these coroutines has ended. The index is captured by value, as the loop
      // moves on before the task starts.
      auto task = [this, i, &queued, &outcomes, &on_resume]() -> boost::asio::awaitable<void> {
        // No guard, so each answer comes from the change or the commit alone. The verbatim policy
        // lets the SQL text through to the body, where a test can tell one database failure from
        // another.
        MutationPlan plan{{}, queued[i].form, FailurePolicy::verbatim};
        plan.announce = queued[i].announce;
        Change change = queued[i].change;
        try {
          auto done = co_await run_mutation(state(), std::move(plan), std::move(change));
          outcomes[i].answer = done ? Answer{200, ""} : answer_of(done.error());
        } catch (const std::exception&) {
          outcomes[i].threw = true;
        }
        if (on_resume) on_resume(i);
      };
      boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    }
    io.poll();  // every change queued behind the held lock
    // Released only after the poll. Had the lock been free while the tasks were starting, the
    // first change could have been committed alone and the tests would not exercise a shared
    // commit.
    hold->release();
    io.run();
    EXPECT_FALSE(state().db_write_lock->is_locked());
    return outcomes;
  }

  // Inserts one row, so the marks left in the table show which changes were kept. The same id a
  // second time breaks the primary key and comes back as a database failure.
  static Change mark(std::string id) {
    return [id](Connection& conn) -> std::expected<void, Failure> {
      if (auto done = conn.execute("INSERT INTO marks (id) VALUES (?)", {id}); !done)
        return std::unexpected(Failure::database(done.error()));
      return {};
    };
  }
  // Writes its mark, then refuses.
  static Change mark_then_refuse(std::string id) {
    auto write = mark(std::move(id));
    return [write](Connection& conn) -> std::expected<void, Failure> {
      if (auto done = write(conn); !done) return done;
      return std::unexpected(Failure::refusal(409, "Conflict: refused after writing"));
    };
  }

  // Reads on a connection of its own, so marks that were rolled back or are still uncommitted
  // don't appear. Sorting by id lets tests compare against a fixed list whatever the order of the
  // inserts.
  std::vector<std::string> marks() {
    std::vector<std::string> ids;
    auto rows = connect().query("SELECT id FROM marks ORDER BY id");
    EXPECT_TRUE(rows) << rows.error();
    if (rows) {
      for (const Row& row : *rows) ids.push_back(row.get_text(0).value_or("?"));
    }
    return ids;
  }
};

// A change that fails in the middle of a commit leaves no trace; the changes
// around it stand, and each caller gets its own answer. The later changes
// see the earlier ones' writes before anything is committed.
TEST_F(GroupCommit, AFailingChangeInTheMiddleFailsAlone) {
  std::atomic<bool> ran_together = false;
  // Shows that the batch is one open transaction: the writer's connection already finds 'a', while
  // another connection doesn't yet. Had 'a' been committed before this change ran, the outside
  // query would find it and the flag would stay false.
  auto sees_uncommitted = [this, &ran_together](Connection& conn) -> std::expected<void, Failure> {
    auto own = conn.query_optional("SELECT 1 FROM marks WHERE id = 'a'");
    auto outside = connect().query_optional("SELECT 1 FROM marks WHERE id = 'a'");
    ran_together = own && own->has_value() && outside && !outside->has_value();
    return mark("e")(conn);
  };
  // Writes before it throws, so that undoing its work is tested too. The mark "t" must be missing
  // at the end.
  auto throws = [](Connection& conn) -> std::expected<void, Failure> {
    (void)mark("t")(conn);
    throw std::runtime_error("change threw");
  };
  // The last change still finds 'a' uncommitted after a refusal, a duplicate key, an exception and
  // a lock_only change, so none of these ended the shared transaction. The order matters: 'a' must
  // come before both its duplicate and the change that looks for it.
  auto outcomes = together({
      {mark("a")},
      {mark_then_refuse("b")},
      {mark("a")},  // the primary key, after the first change's insert
      {throws},
      {mark_then_refuse("d"), MutationForm::lock_only},
      {sees_uncommitted},
  });
  const std::string duplicate =
      "error returned from database: (code: 1555) UNIQUE constraint failed: marks.id";
  // Entry 3 threw and never got an answer, hence status 0 with an empty body.
  const Answer expected[] = {
      {200, ""}, {409, error_body("Conflict: refused after writing")}, {500, error_body(duplicate)},
      {0, ""},   {409, error_body("Conflict: refused after writing")}, {200, ""},
  };
  ASSERT_EQ(outcomes.size(), std::size(expected));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].answer.status, expected[i].status) << i;
    EXPECT_EQ(outcomes[i].answer.body, expected[i].body) << i;
    EXPECT_EQ(outcomes[i].threw, i == 3) << i;
  }
  EXPECT_TRUE(ran_together);
  // A lock_only change keeps what it wrote before refusing, as outside a transaction.
  EXPECT_EQ(marks(), (std::vector<std::string>{"a", "d", "e"}));
}

// A COMMIT that fails fails every change written in it, and none stays.
TEST_F(GroupCommit, AFailingCommitFailsEveryChangeOfIt) {
  // What the commit hook returns. SQLite turns a COMMIT into a rollback when the hook returns a
  // nonzero value.
  std::atomic<int> refuse_commit = 0;
  // The hook belongs to one connection, and a change is where the test can reach the one that
  // writes the batch. It is armed in the middle, after "a" has already succeeded, so the failure
  // can only come from the shared COMMIT.
  auto arm = [&refuse_commit](Connection& conn) -> std::expected<void, Failure> {
    // A C callback can't capture anything, so the flag travels as the user pointer. The hook stays
    // on the connection after this batch and goes on reading the flag, which must therefore
    // outlive the second batch as well.
    sqlite3_commit_hook(
        conn.handle(), [](void* refuse) { return static_cast<std::atomic<int>*>(refuse)->load(); },
        &refuse_commit);
    refuse_commit = 1;
    return mark("b")(conn);
  };
  auto outcomes = together({{mark("a")}, {arm}, {mark("c")}});
  ASSERT_EQ(outcomes.size(), 3u);
  const std::string failed = error_body("error returned from database: (code: 531) constraint failed");
  // Even "a" and "c", whose own statements succeeded, must report the failed commit. Telling their
  // callers 200 would confirm writes that don't exist.
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(outcome.answer.status, 500u);
    EXPECT_EQ(outcome.answer.body, failed);
  }
  EXPECT_TRUE(marks().empty());

  // The hook now returns 0 and lets commits pass. The second batch shows that a failed commit
  // leaves neither an open transaction nor a held lock behind.
  refuse_commit = 0;
  auto later = together({{mark("x")}, {mark("y")}});
  EXPECT_EQ(later[0].answer.status, 200u);
  EXPECT_EQ(later[1].answer.status, 200u);
  EXPECT_EQ(marks(), (std::vector<std::string>{"x", "y"}));
}

// A change that leaves a deferred foreign-key violation fails as its own
// COMMIT would have failed it, alone.
TEST_F(GroupCommit, ADeferredKeyViolationFailsOnlyItsChange) {
  // With a deferred key SQLite accepts the insert and complains only at COMMIT, so the change
  // itself returns success.
  run_sql(R"sql(
    CREATE TABLE owners (id TEXT PRIMARY KEY);
    CREATE TABLE owned (id TEXT PRIMARY KEY,
                        owner TEXT REFERENCES owners (id) DEFERRABLE INITIALLY DEFERRED);
  )sql");
  auto orphan = [](Connection& conn) -> std::expected<void, Failure> {
    if (auto done = conn.execute("INSERT INTO owned (id, owner) VALUES ('o', 'nobody')"); !done)
      return std::unexpected(Failure::database(done.error()));
    return {};
  };
  // A batch of one gives the reference answer, and the batched orphan must then get exactly the
  // same status and body. Both use the id 'o', so a row left behind by the first run would show up
  // as a different error in the second.
  auto alone = together({{orphan}});
  auto batched = together({{mark("a")}, {orphan}, {mark("c")}});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].answer.status, 500u);
  EXPECT_EQ(alone[0].answer.body,
            error_body("error returned from database: (code: 787) FOREIGN KEY constraint failed"));
  // One open violation would make the COMMIT of the whole batch fail. The neighbours can succeed
  // only if the orphan is found and undone before that COMMIT.
  EXPECT_EQ(batched[0].answer.status, 200u);
  EXPECT_EQ(batched[1].answer.status, alone[0].answer.status);
  EXPECT_EQ(batched[1].answer.body, alone[0].answer.body);
  EXPECT_EQ(batched[2].answer.status, 200u);
  EXPECT_EQ(marks(), (std::vector<std::string>{"a", "c"}));
  auto owned = connect().query("SELECT id FROM owned");
  ASSERT_TRUE(owned);
  EXPECT_TRUE(owned->empty());
}

// The runner announces in commit order, before any caller of the commit goes on;
// a change that failed announces nothing.
TEST_F(GroupCommit, EventsComeOutInCommitOrder) {
  // Subscribed before any change runs, so that no announcement is sent while nobody listens.
  auto events = state().events.subscribe();
  std::vector<std::string> received;
  // Takes what has arrived without waiting and appends to `received`, so the count grows across
  // calls. Events of other kinds are read and left out.
  auto drain = [&] {
    while (auto next = events.try_recv()) {
      if (auto* event = std::get_if<PosEvent>(&*next)) {
        if (auto* updated = std::get_if<TabUpdated>(event)) received.push_back(updated->tab_id);
      }
    }
  };
  std::vector<Queued> queued;
  for (int i = 0; i < 8; ++i) {
    const std::string id = fmt::format("t{}", i);
    // Change 5 writes and then refuses, yet it carries an event like the rest. That leaves 7
    // announcements for 8 changes, with t5 missing from the list.
    queued.push_back({i == 5 ? mark_then_refuse(id) : mark(id), MutationForm::transaction, TabUpdated{id}});
  }
  std::vector<std::size_t> seen_at_resume;
  // Runs as each caller goes on, including the refused one. The first to resume must already find
  // all 7 events, and the count stays 7 for those after it. A lower number would mean that a
  // caller went on before the announcements were out.
  auto outcomes = together(std::move(queued), [&](std::size_t) {
    drain();
    seen_at_resume.push_back(received.size());
  });
  // Catches anything announced late, such as a second copy of an event, which would make the list
  // too long.
  drain();
  EXPECT_EQ(received, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t6", "t7"}));
  for (std::size_t seen : seen_at_resume) EXPECT_EQ(seen, 7u);
  EXPECT_EQ(outcomes[5].answer.status, 409u);
}

// The views of one commit are read by several workers at once, each its
// change's committed state, and never on every connection of the pool: one
// stays free for the rest of the server.
TEST_F(GroupCommit, ViewsAreReadSideBySideLeavingOneConnectionFree) {
  constexpr int kChanges = 12;
  const std::shared_ptr<Pool> pool = state().pool;
  // The limit for views read at once, one less than the pool can hold.
  const std::size_t most = pool->options().max_connections - 1;
  std::atomic<std::size_t> reading = 0;
  std::atomic<std::size_t> most_reading = 0;
  std::atomic<std::size_t> most_in_use = 0;
  // Raises a maximum that several threads update. A failed exchange reloads `seen`, so the loop
  // ends once the value is stored or a higher one is there: if 5 is stored while 4 is being tried,
  // `seen` becomes 5 and 4 gives up.
  auto note_max = [](std::atomic<std::size_t>& at_most, std::size_t value) {
    for (std::size_t seen = at_most; value > seen && !at_most.compare_exchange_weak(seen, value);) {}
  };
  boost::asio::io_context io;
  std::vector<Answer> answers(kChanges);
  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  for (int i = 0; i < kChanges; ++i) {
    auto task = [&, i]() -> boost::asio::awaitable<void> {
      const std::string id = "v" + std::to_string(i);
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change change = mark(id);
      auto view = [&, id](Connection& conn) -> Response {
        note_max(most_reading, ++reading);
        // Connections in use, counted on the pool rather than by the views, so one taken for any
        // other purpose during the views would count as well.
        note_max(most_in_use, pool->size() - pool->idle_count());
        // Until two views were seen side by side, each waits a little for
        // company, so that a lone reader shows.
        (void)tavolin::testing::eventually([&] { return most_reading >= 2; }, std::chrono::seconds(2));
        // Looks up the mark of its own change. A view with a snapshot older than its commit would
        // find nothing and answer "null", which the check on the body catches.
        auto row = conn.query_optional("SELECT id FROM marks WHERE id = ?", {id});
        --reading;
        return Response::json_text(201, row && *row ? "\"" + id + "\"" : "null");
      };
      auto done =
          co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
      answers[static_cast<std::size_t>(i)] = done ? answer_of(*done) : answer_of(done.error());
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }
  io.poll();  // every change queued behind the held lock: one commit
  hold->release();
  io.run();
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].status, 201u) << i;
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].body, "\"v" + std::to_string(i) + "\"") << i;
  }
  // The lower bound shows that views really overlapped, and the upper bounds show that one
  // connection stayed free.
  EXPECT_GE(most_reading.load(), 2u);
  EXPECT_LE(most_reading.load(), most);
  EXPECT_LE(most_in_use.load(), most);
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

// A worker reads several views of one commit in one turn. A view that
// throws, or whose statement fails, fails alone; the others of its turn
// still see their own commits, also after a commit made elsewhere in the
// middle of the turn.
TEST_F(GroupCommit, AViewThatFailsOrThrowsFailsAloneAmongTheViewsReadWithIt) {
  constexpr int kChanges = 12;
  std::atomic<int> read_in_a_turn = 0;  // views begun with the turn's snapshot already open
  boost::asio::io_context io;
  struct Seen {
    Answer answer;
    bool threw = false;
  };
  std::vector<Seen> seen(kChanges);
  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  for (int i = 0; i < kChanges; ++i) {
    auto task = [&, i]() -> boost::asio::awaitable<void> {
      const std::string id = "v" + std::to_string(i);
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change change = mark(id);
      auto view = [&, i, id](Connection& conn) -> Response {
        // Asked before this view runs a statement, so a read transaction found here was opened
        // earlier in the same turn. That is how the test knows that views share a snapshot.
        if (sqlite3_txn_state(conn.handle(), "main") == SQLITE_TXN_READ) ++read_in_a_turn;
        // The index picks one of four behaviours, three views each: 0 reads plainly, 1 throws, 2
        // runs a statement that fails, 3 commits elsewhere first and then reads.
        if (i % 4 == 1) throw std::runtime_error("view broke");
        if (i % 4 == 2) {
          auto row = conn.query_optional("SELECT id FROM no_such_table");
          return json_error(500, row ? "read" : row.error());
        }
        if (i % 4 == 3) {
          // Writes on a connection of its own without taking db_write_lock, while a turn may be
          // holding its snapshot. The view must still find its own mark afterwards.
          auto side = connect();
          EXPECT_TRUE(side.execute("INSERT INTO marks (id) VALUES (?)", {"side" + id}));
        }
        auto row = conn.query_optional("SELECT id FROM marks WHERE id = ?", {id});
        return Response::json_text(201, row && *row ? "\"" + id + "\"" : "null");
      };
      try {
        auto done =
            co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
        seen[static_cast<std::size_t>(i)].answer = done ? answer_of(*done) : answer_of(done.error());
      } catch (const std::runtime_error&) {
        seen[static_cast<std::size_t>(i)].threw = true;
      }
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }
  io.poll();  // every change queued behind the held lock: one commit
  hold->release();
  io.run();
  const std::string missing =
      error_body("error returned from database: (code: 1) no such table: no_such_table");
  for (int i = 0; i < kChanges; ++i) {
    const Seen& one = seen[static_cast<std::size_t>(i)];
    EXPECT_EQ(one.threw, i % 4 == 1) << i;
    if (i % 4 == 1) continue;
    if (i % 4 == 2) {
      EXPECT_EQ(one.answer.status, 500u) << i;
      EXPECT_EQ(one.answer.body, missing) << i;
      continue;
    }
    EXPECT_EQ(one.answer.status, 201u) << i;
    EXPECT_EQ(one.answer.body, "\"v" + std::to_string(i) + "\"") << i;
  }
  // If no view had joined an open snapshot, the test would have passed without trying what it is
  // about.
  EXPECT_GT(read_in_a_turn.load(), 0);
  // 12 marks from the changes plus 3 from the side connections make 15. The changes whose views
  // threw or failed are counted too, since a view can't undo a commit.
  EXPECT_EQ(marks().size(), static_cast<std::size_t>(kChanges + kChanges / 4));
}

// Views are read oldest first by whichever worker is free: a view that takes
// long holds up its own caller only, never views of the same commit queued
// behind it.
TEST_F(GroupCommit, ASlowViewHoldsUpOnlyItsOwnCaller) {
  constexpr std::size_t kChanges = 12;
  std::atomic<std::size_t> read = 0;
  std::atomic<bool> others_read_meanwhile = false;
  boost::asio::io_context io;
  std::vector<Answer> answers(kChanges);
  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  for (std::size_t i = 0; i < kChanges; ++i) {
    auto task = [&, i]() -> boost::asio::awaitable<void> {
      const std::string id = "s" + std::to_string(i);
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change change = mark(id);
      auto view = [&, i, id](Connection& conn) -> Response {
        // The first view waits until the other 11 are done. If any of them were stuck behind it,
        // the wait would run out and return false, so the test would fail rather than hang.
        if (i == 0) {
          others_read_meanwhile = tavolin::testing::eventually([&] { return read == kChanges - 1; });
        }
        auto row = conn.query_optional("SELECT id FROM marks WHERE id = ?", {id});
        // Counted only after the query, and the first view gets here only when its wait is over,
        // so `read` reaches 11 through the others alone.
        ++read;
        return Response::json_text(201, row && *row ? "\"" + id + "\"" : "null");
      };
      auto done =
          co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
      answers[i] = done ? answer_of(*done) : answer_of(done.error());
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }
  io.poll();  // every change queued behind the held lock: one commit
  hold->release();
  io.run();
  EXPECT_TRUE(others_read_meanwhile);
  for (std::size_t i = 0; i < kChanges; ++i) {
    EXPECT_EQ(answers[i].status, 201u) << i;
    EXPECT_EQ(answers[i].body, "\"s" + std::to_string(i) + "\"") << i;
  }
}

// A worker may read the next view in the read transaction of its last one
// only while that transaction shows the view's commit. Two workers: one
// begins a read transaction for the first commit's views and holds its
// first view while the other writes a second commit; the first worker's next
// view is then the second commit's, and it shows that commit.
TEST_F(GroupCommit, AViewOfALaterCommitShowsItAfterAViewOfAnEarlierOne) {
  PoolOptions options;
  options.max_connections = 3;  // two workers
  options.connection.busy_timeout = std::chrono::seconds(15);
  auto pool = Pool::open(db_path(), options);
  ASSERT_TRUE(pool) << pool.error();
  // Swapped in before any change is queued, so that all three mutations run with the small pool.
  state().pool = *pool;

  // `started[i]` is set when view i begins, and `in_order[i]` tells whether the step it waited for
  // came in time. View 0 opens its snapshot on the first commit and waits. The writer then commits
  // c2 and takes view 1, which lets view 0 end. Its worker goes on to view 2, which needs the
  // second commit. Reusing the old snapshot there would answer "null" instead of "c2".
  std::atomic<bool> started[3] = {false, false, false};
  std::atomic<bool> in_order[3] = {false, false, false};
  boost::asio::io_context io;
  std::vector<Answer> answers(3);
  std::function<void(std::size_t, Change, std::function<void()>)> spawn = [&](std::size_t i, Change change,
                                                                              std::function<void()> in_view) {
    auto task = [&, i, change = std::move(change),
                 in_view = std::move(in_view)]() mutable -> boost::asio::awaitable<void> {
      const std::string id = "c" + std::to_string(i);
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change write = std::move(change);
      auto view = [id, in_view](Connection& conn) -> Response {
        in_view();
        auto row = conn.query_optional("SELECT id FROM marks WHERE id = ?", {id});
        return Response::json_text(201, row && *row ? "\"" + id + "\"" : "null");
      };
      auto done =
          co_await run_mutation_with_view(state(), std::move(plan), std::move(write), std::move(view));
      answers[i] = done ? answer_of(*done) : answer_of(done.error());
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  };
  auto until = [](std::atomic<bool>& flag) {
    return tavolin::testing::eventually([&flag] { return flag.load(); });
  };
  // The second commit's change waits until the first view is being read.
  Change second = [&](Connection& conn) -> std::expected<void, Failure> {
    // Keeps the second commit from landing before view 0 has begun. Otherwise the snapshot of view
    // 0 could already contain c2, and the test would prove nothing.
    in_order[2] = until(started[0]);
    return mark("c2")(conn);
  };
  // Written in the first commit, it queues the second commit's change
  // before that commit ends, so that the writer writes it next.
  Change first_queues_second = [&](Connection& conn) -> std::expected<void, Failure> {
    spawn(2, second, [&] { started[2] = true; });
    std::atomic<bool> queued = false;
    // Posted after the spawn on a context that one thread runs, so once the flag is set the
    // spawned task has gone as far as queueing its change. The flag is a local, which is fine
    // because the change waits for it before returning.
    boost::asio::post(io, [&queued] { queued = true; });
    (void)until(queued);
    return mark("c1")(conn);
  };
  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  // The order of these two calls is the order in the queue, so view 0 is the older one and is read
  // first.
  spawn(0, mark("c0"), [&] {
    started[0] = true;
    in_order[0] = until(started[1]);  // the writer, done, reads the next view
  });
  spawn(1, first_queues_second, [&] {
    started[1] = true;
    in_order[1] = until(started[2]);  // read by the worker of the first view
  });
  io.poll();  // both queued behind the held lock: one commit
  hold->release();
  io.run();
  // Both halves are needed: the answers show that each view saw its commit, and `in_order` shows
  // that the steps really happened in the order that makes this hard.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(in_order[i]) << i;
    EXPECT_EQ(answers[i].status, 201u) << i;
    EXPECT_EQ(answers[i].body, "\"c" + std::to_string(i) + "\"") << i;
  }
}

// While more views wait than changes, a free worker reads a view rather than
// write: a change that comes then waits for the next, and both are written
// in one commit once the views waiting are no more than the changes.
TEST_F(GroupCommit, ChangesGatherIntoOneCommitWhileMoreViewsWait) {
  constexpr std::size_t kViews = 12;
  constexpr std::size_t kHeld = 4;  // one view per worker; the next one is held too
  boost::asio::io_context io;
  std::atomic<bool> go[kViews] = {};
  std::atomic<bool> started[kViews] = {};
  std::vector<Answer> answers(kViews + 2);
  // With `viewed` false the task only writes, and its caller gets 200. With it true the view
  // reports its start, and views 0 to 4 then stay open until their entry in `go` is set.
  auto spawn = [&](std::size_t i, Change change, bool viewed) {
    auto task = [&, i, change = std::move(change), viewed]() -> boost::asio::awaitable<void> {
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change write = change;
      if (!viewed) {
        auto done = co_await run_mutation(state(), std::move(plan), std::move(write));
        answers[i] = done ? Answer{200, ""} : answer_of(done.error());
        co_return;
      }
      auto view = [&, i](Connection&) -> Response {
        started[i] = true;
        if (i <= kHeld) (void)tavolin::testing::eventually([&] { return go[i].load(); });
        return Response::json_text(201, "\"read\"");
      };
      auto done =
          co_await run_mutation_with_view(state(), std::move(plan), std::move(write), std::move(view));
      answers[i] = done ? answer_of(*done) : answer_of(done.error());
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  };
  // From another thread: back once the change is queued (`io` runs a
  // spawned task before what is posted after it).
  auto queue = [&](std::size_t i, Change change) {
    std::promise<void> queued;
    spawn(i, std::move(change), false);
    boost::asio::post(io, [&] { queued.set_value(); });
    queued.get_future().wait();
  };
  std::atomic<bool> together = false;
  // The same proof as in the test of the failing change: 'x' is visible on the writer's connection
  // and not outside, so x and y share one transaction.
  Change second = [this, &together](Connection& conn) -> std::expected<void, Failure> {
    auto own = conn.query_optional("SELECT 1 FROM marks WHERE id = 'x'");
    auto outside = connect().query_optional("SELECT 1 FROM marks WHERE id = 'x'");
    together = own && own->has_value() && outside && !outside->has_value();
    return mark("y")(conn);
  };

  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  for (std::size_t i = 0; i < kViews; ++i) spawn(i, mark(fmt::format("v{}", i)), true);
  io.poll();  // every change queued behind the held lock: one commit
  hold->release();
  // The script needs a thread of its own, because this one has to run `io` for callers to resume
  // and for new changes to queue.
  std::thread test([&] {
    for (std::size_t i = 0; i < kHeld; ++i) {
      EXPECT_TRUE(tavolin::testing::eventually([&] { return started[i].load(); })) << i;
    }
    // Four views are held and 8 are waiting, against one change. The worker freed by go[0] must
    // therefore take view 4 and not write x. That leaves 7 waiting when the second change arrives,
    // and x has not been committed by then.
    queue(kViews, mark("x"));
    go[0] = true;  // its worker looks for work with the change waiting: it reads the next view
    EXPECT_TRUE(tavolin::testing::eventually([&] { return started[kHeld].load(); }));
    queue(kViews + 1, second);
    // Set whatever the expectations above gave, so that the held views end and io.run() can
    // return.
    for (auto& one : go) one = true;
  });
  io.run();
  test.join();
  EXPECT_TRUE(together);
  for (std::size_t i = 0; i < kViews; ++i) EXPECT_EQ(answers[i].status, 201u) << i;
  EXPECT_EQ(answers[kViews].status, 200u);
  EXPECT_EQ(answers[kViews + 1].status, 200u);
  // 12 marks from the viewed changes plus x and y, 14 in all.
  EXPECT_EQ(marks().size(), kViews + 2);
}

// The worker that wrote a commit writes the next one while it stays on,
// also when another worker is free first: the next change waits for it
// rather than going to a connection whose page cache the commit emptied.
TEST_F(GroupCommit, TheWorkerThatWroteWritesTheNextCommitWhileItStaysOn) {
  // As many views as there are workers. Each view holds its worker, so all of them can be open at
  // once only if every worker reads exactly one.
  const std::size_t kViews = state().pool->options().max_connections - 1;  // one per worker
  boost::asio::io_context io;
  // Guards the connection handles below, which are written on the threads that run changes and
  // views and read by the script thread.
  std::mutex mutex;
  // The connections that ran changes of the first commit. A set, so that a size of one shows that
  // a single connection wrote them all.
  std::set<sqlite3*> first_writers;
  sqlite3* next_writer = nullptr;
  std::vector<sqlite3*> readers(kViews, nullptr);
  // Given their size at construction, since atomics can be neither copied nor moved and such a
  // vector can't grow.
  std::vector<std::atomic<bool>> go(kViews);
  std::vector<std::atomic<bool>> done(kViews);
  std::atomic<bool> next_done = false;
  for (std::size_t i = 0; i < kViews; ++i) {
    auto task = [&, i]() -> boost::asio::awaitable<void> {
      MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
      Change change = [&, write = mark("v" + std::to_string(i))](Connection& conn) {
        std::lock_guard lock(mutex);
        first_writers.insert(conn.handle());
        return write(conn);
      };
      auto view = [&, i](Connection& conn) -> Response {
        {
          // Held only while the handle is stored. Keeping it during the wait below would block the
          // other views from reporting theirs.
          std::lock_guard lock(mutex);
          readers[i] = conn.handle();
        }
        (void)tavolin::testing::eventually([&] { return go[i].load(); });
        return Response::json_text(201, "\"read\"");
      };
      (void)co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
      done[i] = true;
    };
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }
  auto hold = state().db_write_lock->try_lock();
  ASSERT_TRUE(hold.has_value());
  io.poll();  // every change queued behind the held lock: one commit
  hold->release();
  std::thread test([&] {
    const bool all_reading = tavolin::testing::eventually([&] {
      std::lock_guard lock(mutex);
      // An entry is null until its view has begun, so no null left means that every worker is
      // busy.
      return std::find(readers.begin(), readers.end(), nullptr) == readers.end();
    });
    EXPECT_TRUE(all_reading) << "a view per worker";
    sqlite3* writer = nullptr;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(first_writers.size(), 1u);
      if (!first_writers.empty()) writer = *first_writers.begin();
    }
    // The next change comes while every worker reads; the others finish
    // first.
    std::promise<void> queued;
    boost::asio::post(io, [&] {
      auto task = [&]() -> boost::asio::awaitable<void> {
        MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
        Change change = [&, write = mark("next")](Connection& conn) {
          {
            std::lock_guard lock(mutex);
            next_writer = conn.handle();
          }
          return write(conn);
        };
        (void)co_await run_mutation(state(), std::move(plan), std::move(change));
        next_done = true;
      };
      boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
      queued.set_value();
    });
    queued.get_future().wait();
    // kViews means not found. The loop looks for the view that is read on the connection that
    // wrote the first commit.
    std::size_t own = kViews;
    for (std::size_t i = 0; i < kViews; ++i) {
      std::lock_guard lock(mutex);
      if (readers[i] == writer) own = i;
    }
    EXPECT_LT(own, kViews) << "the writer reads one of its views";
    for (std::size_t i = 0; i < kViews; ++i) {
      if (i == own) continue;
      // Frees the other workers one by one and waits until each caller has gone on. By the end
      // they have all had the chance to take the queued change while the writer is still held in
      // its view.
      go[i] = true;
      EXPECT_TRUE(tavolin::testing::eventually([&] { return done[i].load(); })) << i;
    }
    // A change picked up by another worker might merely not be finished yet, so this alone isn't
    // proof. The comparison of the two handles after the join settles which connection wrote it.
    EXPECT_FALSE(next_done.load()) << "the next change waits for the worker that wrote";
    // Skipped when the writer's view was not found, as the index would then be past the end.
    if (own < kViews) go[own] = true;
    EXPECT_TRUE(tavolin::testing::eventually([&] { return next_done.load(); }));
    // Lets every view end even if a step above failed, so that the test finishes without waiting
    // for timeouts.
    for (auto& one : go) one = true;
  });
  io.run();
  test.join();
  EXPECT_EQ(next_writer, *first_writers.begin());
  EXPECT_EQ(marks().size(), kViews + 1);
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

// Under a stream of changes, with commits landing from elsewhere while the
// views are read, every view shows at least its own commit.
TEST_F(GroupCommit, EveryViewSeesItsOwnCommitWhileLaterCommitsLand) {
  // 6 writers with 40 changes each make 240 views. Each writer sends its next change only after
  // its last view was answered, so batches form from whatever the others have queued meanwhile.
  constexpr int kWriters = 6;
  constexpr int kEach = 40;
  std::atomic<int> writers_left = kWriters;
  std::atomic<int> wrong = 0;
  std::atomic<int> viewed = 0;
  for (int w = 0; w < kWriters; ++w) {
    auto writer = [&, w]() -> boost::asio::awaitable<void> {
      // One per writer: its views are read one after the other.
      auto side = std::make_shared<Connection>(connect());
      for (int n = 0; n < kEach; ++n) {
        const std::string id = std::to_string(w) + "-" + std::to_string(n);
        MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
        Change change = mark(id);
        auto view = [id, side, n](Connection& conn) -> Response {
          auto row = conn.query_optional("SELECT id FROM marks WHERE id = ?", {id});
          // Every third view commits something on the side after its own read, which moves the
          // database on while other views are being read. The result is ignored, as only the
          // answers of the views are checked.
          if (n % 3 == 0) (void)side->execute("INSERT INTO marks (id) VALUES (?)", {"side" + id});
          return Response::json_text(201, row && *row ? "\"" + id + "\"" : "null");
        };
        auto done =
            co_await run_mutation_with_view(state(), std::move(plan), std::move(change), std::move(view));
        // A missing answer and an answer for the wrong state count alike. `done` is tested first,
        // because there is no body to read on a failure.
        if (!done || done->body != "\"" + id + "\"") ++wrong;
        ++viewed;
      }
      --writers_left;
    };
    // Runs on the runtime's executor rather than on a local io_context, and no lock is held at the
    // start, so this test doesn't decide which changes share a commit.
    boost::asio::co_spawn(runtime().executor(), std::move(writer), boost::asio::detached);
  }
  ASSERT_TRUE(tavolin::testing::eventually([&] { return writers_left == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(viewed.load(), kWriters * kEach);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(state().db_write_lock->is_locked());
}

// The interface's own transaction waits for at most the commit in progress,
// however many LAN writes keep coming, and the LAN writes go on after it.
TEST_F(GroupCommit, TheBridgeIsNotStarvedByAStreamOfLanWrites) {
  // Counts changes as they run, before their insert and before any commit. It therefore also moves
  // during a commit in progress, which the limit below relies on.
  std::atomic<int> applied = 0;
  std::atomic<bool> stop = false;
  std::atomic<int> writers_left = 6;
  for (int w = 0; w < 6; ++w) {
    auto writer = [this, w, &applied, &stop, &writers_left]() -> boost::asio::awaitable<void> {
      // Each writer queues its next change as soon as the last one is answered, so there are LAN
      // writes competing for the lock until `stop` is set.
      for (int n = 0; !stop; ++n) {
        MutationPlan plan{};
        auto change = [id = std::to_string(w) + "-" + std::to_string(n),
                       &applied](Connection& conn) -> std::expected<void, Failure> {
          ++applied;
          return mark(id)(conn);
        };
        auto done = co_await run_mutation(state(), std::move(plan), std::move(change));
        // EXPECT and not ASSERT, because a fatal assertion uses a plain return, which a coroutine
        // doesn't allow.
        EXPECT_TRUE(done);
      }
      --writers_left;
    };
    boost::asio::co_spawn(runtime().executor(), std::move(writer), boost::asio::detached);
  }
  // Waits until the stream is well under way, so that the bridge really has to compete for the
  // lock.
  ASSERT_TRUE(tavolin::testing::eventually([&] { return applied > 200; }));

  // Counted from when the bridge is seen waiting for the lock.
  shell::TxSessionSlot slot;
  auto begin = boost::asio::co_spawn(runtime().executor(),
                                     shell::tx_begin(state().pool, *state().db_write_lock, slot, clock_),
                                     boost::asio::use_future);
  // The second condition covers a lock granted so quickly that no waiter was ever seen. Without it
  // such a run would wait for nothing and fail.
  ASSERT_TRUE(tavolin::testing::eventually([&] {
    return state().db_write_lock->waiter_count() > 0 ||
           begin.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  const int before = applied;
  auto token = begin.get();
  // Read once the token is there. From then on the bridge holds the lock and no change runs, so
  // the count must still be the same after its insert.
  const int granted = applied;
  ASSERT_TRUE(token) << token.error();
  const std::string text = token->get<std::string>();
  auto inserted = run_async(shell::tx_execute(slot, text, "INSERT INTO marks (id) VALUES ('bridge')", {}));
  EXPECT_TRUE(inserted) << inserted.error();
  EXPECT_EQ(applied.load(), granted);  // nobody writes while the bridge holds the lock
  // Gives the lock back, so that the LAN writers can go on. The later wait for 100 more changes
  // checks that they do.
  auto committed = run_async(shell::tx_commit(slot, text));
  EXPECT_TRUE(committed) << committed.error();
  // The changes that ran while the bridge was waiting must fit into one commit. If a second full
  // batch had been let in first, the difference could go over kMaxChangesPerCommit.
  EXPECT_LE(granted - before, static_cast<int>(kMaxChangesPerCommit));

  const int after_bridge = applied;
  EXPECT_TRUE(tavolin::testing::eventually([&] { return applied > after_bridge + 100; }));
  stop = true;
  // The writers use locals of this test by reference, so they must have ended before it returns.
  ASSERT_TRUE(tavolin::testing::eventually([&] { return writers_left == 0; }));
  auto bridge_row = connect().query_optional("SELECT 1 FROM marks WHERE id = 'bridge'");
  ASSERT_TRUE(bridge_row);
  EXPECT_TRUE(bridge_row->has_value());
}

}  // namespace
}  // namespace tavolin::server
