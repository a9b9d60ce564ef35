#include "server/routes/tabs.h"

#include "server/routes/tab_dto.h"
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
    VenueFixture::SetUp();
    register_tab_routes(router_, std::make_shared<const AppState>(state()));
  }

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

  std::string view_text(std::string_view tab_id) {
    auto conn = connect();
    auto view = load_tab_dto(conn, tab_id);
    EXPECT_TRUE(view) << view.error();
    return view ? write_json(*view) : "";
  }

  Router router_;
};

TEST_F(TabRoutes, GetAnswersAnyTabByIdAndNotFoundOtherwise) {
  struct Case { const char* target; unsigned status; std::string body; };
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
  EXPECT_NE(get("/api/tabs/tab-b").body.find(R"("status":"Closed")"), std::string::npos);
}

TEST_F(TabRoutes, ListAnswersTheOpenTabsAsTheirViews) {
  // Items of tab-a have distinct times, so the list and the single view agree.
  const std::string expected = "[" + view_text("tab-a") + "," + view_text("tab-c") + "]";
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
  StatementCounter counter(conn);
  ASSERT_TRUE(collect_open_tabs(conn));
  EXPECT_EQ(counter.texts(), std::vector<std::string>{std::string(kOpenTabsSql)});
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
  EXPECT_EQ(before, (std::pair<std::size_t, std::size_t>{11, 2}));
  std::string more;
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

TEST_F(TabRoutes, ListWithoutItemsSkipsTheItemChildren) {
  run_sql("UPDATE tab_items SET is_deleted = 1");
  auto conn = connect();
  StatementCounter counter(conn);
  auto tabs = collect_open_tabs(conn);
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(counter.count(), 4u);  // tabs, items, bills, notices
  for (const Json& tab : *tabs) {
    EXPECT_EQ(write_json(tab["items"]), "[]");
    EXPECT_EQ(write_json(tab["subTotal"]), "-0.0");
    for (const Json& bill : tab["bills"]) {
      EXPECT_EQ(write_json(bill["subTotal"]), "-0.0");
      EXPECT_EQ(write_json(bill["itemCount"]), "0");
    }
  }
}

TEST_F(TabRoutes, ListFailuresAnswerTheDatabaseText) {
  struct Case { const char* sql; unsigned status; const char* body_part; };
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
