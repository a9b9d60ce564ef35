// The kitchen-display list on one connection: a fixed number of statements
// however many tickets and lines are open.
#include "server/routes/kds.h"

#include "server/routes/core/row_objects.h"
#include "server/routes/statement_counter.h"
#include "server/routes/venue_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace tavolin::server {
namespace {

using testing::StatementCounter;

class KdsList : public testing::VenueFixture {
 protected:
  // Tickets `from` to `to` (excluded), each of the first `with_lines` of
  // them with 8 lines of one extra each.
  void add_tickets(int from, int to, int with_lines) {
    std::string sql = "BEGIN;";
    for (int t = from; t < to; ++t) {
      const std::string id = "kt-" + std::to_string(t);
      sql += "INSERT INTO kds_tickets (id, status, created_at, updated_at) VALUES ('" + id + "', 'New', '" +
             std::to_string(100000 + t) + "', 'x');";
      for (int i = 0; i < (t - from < with_lines ? 8 : 0); ++i) {
        const std::string line = id + "-" + std::to_string(i);
        sql += "INSERT INTO kds_ticket_items (id, kds_ticket_id, product_name) VALUES ('" + line + "', '" +
               id +
               "', 'Fish');"
               "INSERT INTO kds_ticket_item_extras (id, kds_ticket_item_id, name) VALUES ('x-" +
               line + "', '" + line + "', 'Peas');";
      }
    }
    run_sql(sql + "COMMIT;");
  }

  std::pair<std::vector<std::string>, std::size_t> list() {
    auto conn = connect();
    StatementCounter counter(conn);
    auto tickets = kds_tickets_text(conn);
    EXPECT_TRUE(tickets) << tickets.error();
    return {counter.texts(), tickets ? Json::parse(*tickets).size() : 0};
  }
};

TEST_F(KdsList, NoOpenTicketTakesOneStatement) {
  const auto [texts, size] = list();
  EXPECT_EQ(texts, std::vector<std::string>{std::string(kKdsTicketsSql)});
  EXPECT_EQ(size, 0u);
}

TEST_F(KdsList, TheStatementsStayTheSameHoweverManyTicketsAreOpen) {
  const std::vector<std::string> three = {std::string(kKdsTicketsSql), std::string(kKdsItemsSql),
                                          std::string(kKdsExtrasSql)};
  add_tickets(0, 100, 100);
  EXPECT_EQ(list(), std::pair(three, std::size_t{100}));
  // Past SQLite's limit of bound parameters in one statement (32766).
  add_tickets(100, 33'000, 3);
  const auto [texts, size] = list();
  EXPECT_EQ(texts, three);
  EXPECT_EQ(size, 33'000u);
}

// The list as it was built before it was written straight as text: Json
// values per row joined through GroupMap, then write_json.
std::expected<std::string, std::string> tickets_through_values(Connection& conn) {
  auto tickets = query_json_objects(conn, kKdsTicketsSql, {}, DinerText::as_null);
  if (!tickets) return std::unexpected(std::move(tickets.error()));
  if (tickets->empty()) return write_json(Json::array());
  auto items =
      query_json_objects(conn, kKdsItemsSql, {id_list_param(collect_ids(*tickets))}, DinerText::as_null);
  if (!items) return std::unexpected(std::move(items.error()));
  GroupMap extras_by_item;
  if (const auto item_ids = collect_ids(*items); !item_ids.empty()) {
    auto extras = query_json_objects(conn, kKdsExtrasSql, {id_list_param(item_ids)});
    if (!extras) return std::unexpected(std::move(extras.error()));
    group_by(extras_by_item, std::move(*extras), "kdsTicketItemId");
  }
  GroupMap items_by_ticket;
  group_by(items_by_ticket, attach_children(std::move(*items), extras_by_item, "extras"), "kdsTicketId");
  return write_json(Json(attach_children(std::move(*tickets), items_by_ticket, "items")));
}

// Rows the joins and the conversion treat apart. `id_` and
// `kds_ticket_id_` show under the same keys as `id` and `kds_ticket_id` and,
// coming later, replace them, so tickets and lines can share ids, lack them
// or have ids that are not text; `items` and `extras` columns are replaced
// by the children. Foreign keys are off so lines may name what they like.
constexpr std::string_view kTrickyTicketsSql = R"sql(
PRAGMA foreign_keys = OFF;
ALTER TABLE kds_tickets ADD COLUMN id_;
ALTER TABLE kds_tickets ADD COLUMN items TEXT DEFAULT 'column';
ALTER TABLE kds_ticket_items ADD COLUMN id_;
ALTER TABLE kds_ticket_items ADD COLUMN kds_ticket_id_;
ALTER TABLE kds_ticket_items ADD COLUMN extras REAL DEFAULT 1.5;
ALTER TABLE kds_ticket_items ADD COLUMN picture BLOB;
INSERT INTO kds_tickets (id, id_, status, priority, notes, allergen_notices_json, created_at, updated_at) VALUES
  ('a', 'a', 'New', 0, 'tab	"q" \ ' || char(1, 8232), '[{"allergenId":"al-2"}]', '01', 'x'),
  ('b', 'a', 'InProgress', 9223372036854775807, CAST(x'c328' AS TEXT), '[]', '02', 'x'),
  ('c', NULL, 'Ready', -1, NULL, NULL, '03', 'x'),
  ('d', '', 'New', 0, 'Crème ✓ 😀', ' {"kept": "as text"} ', '04', 'x'),
  ('e', CAST(x'ff' AS TEXT), 'New', 0, NULL, NULL, '05', 'x'),
  ('f', x'0102', 'New', 0, NULL, NULL, '06', 'x'),
  ('g', 7, 'New', 0, NULL, NULL, '07', 'x'),
  ('h', 'h', 'Bumped', 0, NULL, NULL, '00', 'x');
INSERT INTO kds_ticket_items (id, id_, kds_ticket_id, kds_ticket_id_, product_name, quantity,
                              course_group_sort_order, is_voided, diner_json, make_without_json, picture) VALUES
  ('l1', 'l1', 'a', 'a', 'Fish', 2, 2, 1, '{"name":"Bo","allergies":[1.0,2]}', '[{"allergenId":"x"}]', x'00'),
  ('l2', 'l2', 'a', 'a', 'Chips', 1, 1, 'yes', '{oops', NULL, NULL),
  ('l3', 'l1', 'a', 'a', 'Peas', 1, 1, 2.5, CAST(x'c328' AS TEXT), NULL, NULL),
  ('l4', 'l4', '', '', 'Soup', 1, 0, x'01', NULL, NULL, NULL),
  ('l5', 'l5', 'a', 5, 'Bread', 1e308 * 10, 0, 0, NULL, NULL, NULL),
  ('l6', NULL, 'a', 'a', 'Tea', -0.0, 3, 0, 'null', NULL, NULL),
  ('l7', 'l7', 'a', 'd', 'Cake', 1, 0, 0, ' "text" ', NULL, NULL),
  ('l8', 'l8', 'h', 'h', 'Bumped', 1, 0, 0, NULL, NULL, NULL),
  ('l9', 'l9', 'a', '', 'Water', 1, 0, 0, NULL, NULL, NULL);
INSERT INTO kds_ticket_item_extras (id, kds_ticket_item_id, name, category_name, quantity) VALUES
  ('x1', 'l1', 'Salt', 'Sides', 1),
  ('x2', 'l1', x'00', CAST(x'ff' AS TEXT), 1e308 * 10),
  ('x3', 'l5', 'Butter', '', 2),
  ('x4', '', 'Nobody', '', 1),
  ('x5', 'l8', 'Never', '', 1),
  ('x6', 'l2', 'Cream', 'Top "it"', 0.30000000000000004),
  ('x7', 'l7', 'Jam', '', 1);
)sql";

class KdsText : public testing::VenueFixture {
 protected:
  void expect_same_as_values(std::string_view what) {
    auto conn = connect();
    auto expected = tickets_through_values(conn);
    auto actual = kds_tickets_text(conn);
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << what << ": " << (actual ? expected.error() : actual.error());
    if (expected) {
      EXPECT_EQ(*actual, *expected) << what;
    } else {
      EXPECT_EQ(actual.error(), expected.error()) << what;
    }
  }
};

TEST_F(KdsText, WritesTheBytesOfItsJoinedJsonValues) {
  run_sql(kTrickyTicketsSql);
  struct Case {
    const char* what;
    const char* sql;  // run before the comparison, in order
  };
  const Case cases[] = {
      {"the tricky tickets", ""},
      {"the first ticket without a text id is not UTF-8",
       "UPDATE kds_tickets SET id_ = 'c' || id WHERE id IN ('c', 'd');"},
      {"no line has a text id", "UPDATE kds_ticket_items SET id_ = NULL;"},
      {"no ticket has a text id", "UPDATE kds_tickets SET id_ = 1;"},
      {"an extra's diner text that does not parse fails the list",
       "UPDATE kds_tickets SET id_ = id; UPDATE kds_ticket_items SET id_ = id; "
       "ALTER TABLE kds_ticket_item_extras ADD COLUMN diner_json; "
       "UPDATE kds_ticket_item_extras SET diner_json = '{oops' WHERE id = 'x6';"},
      {"an extra's diner text that parses", "UPDATE kds_ticket_item_extras SET diner_json = '[1, 2.0]';"},
      {"no extras table", "DROP TABLE kds_ticket_item_extras;"},
      {"no lines table", "DROP TABLE kds_ticket_items;"},
      {"no open ticket", "UPDATE kds_tickets SET status = 'Bumped';"},
      {"no tickets table", "DROP TABLE kds_tickets;"},
  };
  for (const Case& c : cases) {
    run_sql(c.sql);
    expect_same_as_values(c.what);
  }
}

TEST_F(KdsText, LinesAndExtrasGoToTheFirstParentOfTheirIdOnly) {
  run_sql(kTrickyTicketsSql);
  auto conn = connect();
  auto text = kds_tickets_text(conn);
  ASSERT_TRUE(text) << text.error();
  const Json tickets = Json::parse(*text);
  std::vector<std::pair<std::string, std::vector<std::string>>> lines;  // ticket row → line names
  for (const Json& ticket : tickets) {
    std::vector<std::string> names;
    for (const Json& line : ticket["items"]) names.push_back(line["productName"]);
    lines.emplace_back(ticket["createdAt"], std::move(names));
  }
  // a: l2 and l3 (sort 1), l1 (2), l6 (3); l5's ticket id is no text and
  // l7's names no listed ticket, so both are dropped. b shares a's id and
  // gets nothing. c has no id and d's is "": c, first, takes the lines of
  // "" (l4, and l9 fetched for a).
  const decltype(lines) expected = {{"01", {"Chips", "Peas", "Fish", "Tea"}},
                                    {"02", {}},
                                    {"03", {"Soup", "Water"}},
                                    {"04", {}},
                                    {"05", {}},
                                    {"06", {}},
                                    {"07", {}}};
  ASSERT_EQ(lines, expected);
  // l3 shares l1's id and comes first: it takes l1's extras.
  EXPECT_EQ(tickets[0]["items"][0]["extras"].size(), 1u);
  EXPECT_EQ(tickets[0]["items"][1]["extras"].size(), 2u);
  EXPECT_EQ(tickets[0]["items"][2]["extras"], Json::array());
}

}  // namespace
}  // namespace tavolin::server
