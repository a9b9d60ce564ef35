/*
 * Runs tab requests through an in-process router, without a socket, against a database file filled
 * with the venue's rows. Expected bodies mostly come from the single-tab loader on a connection of
 * the test's own, so route and loader must agree on the same rows. Other tests skip the router and
 * call the list loader on a counted connection, which pins how many SQL statements a list costs.
 * The large cases go past SQLite's limit on bound parameters to show that reading, marking and
 * splitting do not bind one parameter per id.
 */
#include "server/routes/tabs.h"

#include "server/routes/core/tab_views.h"
#include "statement_counter.h"
#include "venue_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavolin::server {
namespace {

using testing::run_async;
using testing::StatementCounter;

class TabRoutes : public testing::VenueFixture {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it creates the schema and rows and fills the state that
    // state() dereferences on the next line. The routes then get a shared const state of their own
    // to work from.
    VenueFixture::SetUp();
    ASSERT_TRUE(add_routes(router_, tab_routes(), std::make_shared<const AppState>(state())));
  }

  // Splits the target as a server would: "/api/tabs?status=Closed" becomes the path "/api/tabs"
  // and the query "status=Closed". The query is copied out before resize cuts the target, and the
  // path is moved last, when nothing reads the target any more. A target without '?' leaves the
  // query at its default.
  Response get(std::string target) {
    Request request;
    request.method = "GET";
    if (auto mark = target.find('?'); mark != std::string::npos) {
      request.query = target.substr(mark + 1);
      target.resize(mark);
    }
    request.path = std::move(target);
    return run_async(router_.handle(std::move(request)));
  }

  // Gives the expected JSON of one tab straight from the loader, past the router. A failed load is
  // recorded as a test failure and gives "", so the caller's comparison goes on without
  // dereferencing a missing view.
  std::string view_text(std::string_view tab_id) {
    auto conn = connect();
    auto view = load_tab_dto(conn, tab_id);
    EXPECT_TRUE(view) << view.error();
    return view ? write_json(*view) : "";
  }

  Response send(std::string method, std::string path, std::string body) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return run_async(router_.handle(std::move(request)));
  }

  Router router_;
};

// More ids than SQLite binds parameters to one statement (32,766).
constexpr int kManyIds = 33'000;

// `count` more open tabs ("many-0" ...), the first `with_items` of them with
// one item ("many-0-i" ...) and one extra on it, built by SQLite itself.
std::string many_tabs_sql(int count, int with_items) {
  // Each recursive query counts from 0 and stops before its limit: with_items = 3 yields i = 0, 1,
  // 2, because 2 + 1 < 3 is false. The seed row 0 is there whatever the limit, so even 0 inserts
  // one row. Keep with_items no larger than count, or items would name tabs that this text does
  // not create. Ids are derived from i, so "many-2" owns "many-2-i", which owns "many-2-x".
  return fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
    INSERT INTO tabs (id, staff_name, status, created_at, updated_at)
    SELECT 'many-' || i, 'M', 'Open', 'x', 'x' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1})
    INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
    SELECT 'many-' || i || '-i', 'many-' || i, 'I', 1, 'x' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1})
    INSERT INTO tab_item_extras (id, tab_item_id) SELECT 'many-' || i || '-x', 'many-' || i || '-i' FROM n;
  )sql",
                     count, with_items);
}

TEST_F(TabRoutes, GetAnswersAnyTabByIdAndNotFoundOtherwise) {
  struct Case {
    const char* target;
    unsigned status;
    std::string body;
  };
  // The expected views are read while the table is built, before the first request, so they show
  // the rows as the fixture left them.
  const Case cases[] = {
      {"/api/tabs/tab-a", 200, view_text("tab-a")},
      {"/api/tabs/tab-b", 200, view_text("tab-b")},
      {"/api/tabs/nope", 404, R"({"error":"Not found","message":"Not found"})"},
  };
  for (const auto& c : cases) {
    Response response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
    EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json") << c.target;
  }
  // Makes sure that tab-b really is closed; without this the test would not show that a lookup by
  // id goes beyond the open tabs.
  EXPECT_NE(get("/api/tabs/tab-b").body.find(R"("status":"Closed")"), std::string::npos);
}

TEST_F(TabRoutes, ListAnswersTheOpenTabsAsTheirViews) {
  // Items of tab-a have distinct times, so the list and the single view agree.
  const std::string expected = "[" + view_text("tab-a") + "," + view_text("tab-c") + "]";
  // The status in the query has no effect: asking for closed tabs still gives the open ones, tab-a
  // and then tab-c, byte for byte.
  for (const char* target : {"/api/tabs", "/api/tabs?status=Closed"}) {
    Response response = get(target);
    EXPECT_EQ(response.status, 200u) << target;
    EXPECT_EQ(response.body, expected) << target;
  }
}

TEST_F(TabRoutes, ListWithoutOpenTabsIsEmptyAfterOneStatement) {
  run_sql("UPDATE tabs SET status = 'Closed'");
  EXPECT_EQ(get("/api/tabs").body, "[]");
  auto conn = connect();
  // The counter watches this one connection, so the loader is called on it directly instead of
  // through the route.
  StatementCounter counter(conn);
  ASSERT_TRUE(collect_open_tabs(conn));
  // With no open tab the loader stops after its first query and asks for no children.
  EXPECT_EQ(counter.texts(), std::vector<std::string>{"SELECT * FROM tabs WHERE status = 'Open'"});
}

TEST_F(TabRoutes, ListTakesTheSameStatementsHoweverManyTabsAreOpen) {
  auto count = [&] {
    auto conn = connect();
    StatementCounter counter(conn);
    auto tabs = collect_open_tabs(conn);
    EXPECT_TRUE(tabs) << tabs.error();
    return std::pair{counter.count(), tabs ? tabs->size() : 0};
  };
  const auto before = count();
  // Eleven statements for the venue's two open tabs is the baseline. The thirty tabs added below,
  // each with an item and an extra, must leave it at 11 while the size grows from 2 to 32; a query
  // per tab would raise the first number.
  EXPECT_EQ(before, (std::pair<std::size_t, std::size_t>{11, 2}));
  std::string more;
  // The inserts leave status out and rely on the schema's default, which has to be 'Open' for
  // these tabs to be listed.
  for (int t = 0; t < 30; ++t) {
    more += fmt::format(
        "INSERT INTO tabs (id, staff_name, created_at, updated_at) VALUES ('more-{0}', 'M', 'x', 'x');"
        "INSERT INTO tab_items (id, tab_id, name, line_total, created_at) VALUES ('more-{0}-i', 'more-{0}', 'I', 1, 'x');"
        "INSERT INTO tab_item_extras (id, tab_item_id) VALUES ('more-{0}-x', 'more-{0}-i');",
        t);
  }
  run_sql(more);
  EXPECT_EQ(count(), (std::pair<std::size_t, std::size_t>{11, 32}));
}

TEST_F(TabRoutes, ListServesMoreOpenTabsThanSqliteBindsParameters) {
  run_sql(many_tabs_sql(kManyIds, 3));
  auto conn = connect();
  StatementCounter counter(conn);
  auto tabs = collect_open_tabs(conn);
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(counter.count(), 11u);
  // The two extra tabs are the venue's own open ones, so 33,000 + 2 = 33,002 are expected.
  ASSERT_EQ(tabs->size(), static_cast<std::size_t>(kManyIds) + 2);
  // The first three got their own item, and each item its own extra.
  std::size_t joined = 0;
  // Checks that children are joined to the right parent, by the ids derived in many_tabs_sql. The
  // venue's tabs are passed over, and the other 32,997 added tabs must have an empty item list
  // rather than a neighbour's item.
  for (const Json& tab : *tabs) {
    const std::string id = tab["id"].get<std::string>();
    if (!id.starts_with("many-")) continue;
    if (id != "many-0" && id != "many-1" && id != "many-2") {
      EXPECT_TRUE(tab["items"].empty()) << id;
      continue;
    }
    ASSERT_EQ(tab["items"].size(), 1u) << tab["id"];
    EXPECT_EQ(tab["items"][0]["id"], tab["id"].get<std::string>() + "-i");
    ASSERT_EQ(tab["items"][0]["extras"].size(), 1u) << tab["id"];
    EXPECT_EQ(tab["items"][0]["extras"][0]["id"], tab["id"].get<std::string>() + "-x");
    ++joined;
  }
  // Guards the loop itself: if the three tabs with items were absent, the checks inside would not
  // run and would prove nothing.
  EXPECT_EQ(joined, 3u);
}

TEST_F(TabRoutes, MarkingAndSplittingTakeMoreItemsThanSqliteBindsParameters) {
  run_sql(fmt::format(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})
    INSERT INTO tab_items (id, tab_id, name, line_total, created_at)
    SELECT 'big-' || i, 'tab-c', 'I', 1, 'x' FROM n;
  )sql",
                      kManyIds));
  Json ids = Json::array();
  for (int i = 0; i < kManyIds; ++i) ids.push_back(fmt::format("big-{}", i));
  // The same 33,000 ids serve both requests, so the split works on items that have just been
  // marked as printed.
  const std::string body = write_json(Json{{"itemIds", ids}});

  Response marked = send("POST", "/api/tabs/tab-c/mark-printed", body);
  ASSERT_EQ(marked.status, 200u) << marked.body;
  // The count covers the whole of tab-c, not just the "big-" items, so marking one item too many
  // fails as surely as marking one too few.
  auto printed =
      connect().query_optional("SELECT COUNT(*) FROM tab_items WHERE tab_id = 'tab-c' AND is_printed = 1");
  ASSERT_TRUE(printed && *printed);
  EXPECT_EQ((*printed)->get_int(0).value_or(-1), kManyIds);

  Response split = send("POST", "/api/tabs/tab-c/split", body);
  // The message is cut to 300 characters so that a failure does not flood the log with a very
  // large body.
  ASSERT_EQ(split.status, 200u) << split.body.substr(0, 300);
  // The first number shows that each item left tab-c, the second that they all went to one and the
  // same new tab.
  auto moved = connect().query_optional(
      "SELECT COUNT(*), COUNT(DISTINCT tab_id) FROM tab_items WHERE id LIKE 'big-%' AND tab_id != 'tab-c'");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->get_int(0).value_or(-1), kManyIds);
  EXPECT_EQ((*moved)->get_int(1).value_or(-1), 1);
}

TEST_F(TabRoutes, ListWithoutItemsSkipsTheItemChildren) {
  // Deleted items stay in the table but count as absent, so the queries for their children fall
  // away and 11 statements become 4.
  run_sql("UPDATE tab_items SET is_deleted = 1");
  auto conn = connect();
  StatementCounter counter(conn);
  auto tabs = collect_open_tabs(conn);
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(counter.count(), 4u);  // tabs, items, bills, notices
  for (const Json& tab : *tabs) {
    EXPECT_EQ(write_json(tab["items"]), "[]");
    // An empty sum is written with its sign, as "-0.0". The written text is compared because -0.0
    // == 0.0 holds for numbers and would hide a change; the item count is an integer and stays a
    // plain 0.
    EXPECT_EQ(write_json(tab["subTotal"]), "-0.0");
    for (const Json& bill : tab["bills"]) {
      EXPECT_EQ(write_json(bill["subTotal"]), "-0.0");
      EXPECT_EQ(write_json(bill["itemCount"]), "0");
    }
  }
}

TEST_F(TabRoutes, ListFailuresAnswerTheDatabaseText) {
  struct Case {
    const char* sql;
    unsigned status;
    const char* body_part;
  };
  // The order matters, since the damage adds up. The second case replaces bills with a view whose
  // abs() of the smallest 64-bit integer has no 64-bit result, so the error comes from evaluating
  // a row and not from a missing table. In the third case bills is still broken, but tabs is
  // queried first and its error is the one reported.
  const Case cases[] = {
      // An older database without the notices table still lists its tabs.
      {"DROP TABLE tab_allergen_notices", 200, R"("allergenNotices":[])"},
      {"DROP TABLE bills; CREATE VIEW bills AS SELECT 'b' AS id, 'tab-a' AS tab_id, "
       "abs(-9223372036854775807 - 1) AS created_at",
       500, "integer overflow"},
      {"ALTER TABLE tabs RENAME TO old_tabs", 500, "no such table: tabs"},
  };
  // Each case breaks the database a little further.
  for (const auto& c : cases) {
    run_sql(c.sql);
    Response response = get("/api/tabs");
    EXPECT_EQ(response.status, c.status) << c.sql;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << c.sql << ": " << response.body;
  }
}

}  // namespace
}  // namespace tavolin::server
