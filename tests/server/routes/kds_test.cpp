// The kitchen-display list on one connection: a fixed number of statements
// however many tickets and lines are open.
#include "server/routes/kds.h"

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
      sql += "INSERT INTO kds_tickets (id, status, created_at, updated_at) VALUES ('" + id +
             "', 'New', '" + std::to_string(100000 + t) + "', 'x');";
      for (int i = 0; i < (t - from < with_lines ? 8 : 0); ++i) {
        const std::string line = id + "-" + std::to_string(i);
        sql += "INSERT INTO kds_ticket_items (id, kds_ticket_id, product_name) VALUES ('" + line +
               "', '" + id + "', 'Fish');"
               "INSERT INTO kds_ticket_item_extras (id, kds_ticket_item_id, name) VALUES ('x-" + line +
               "', '" + line + "', 'Peas');";
      }
    }
    run_sql(sql + "COMMIT;");
  }

  std::pair<std::vector<std::string>, std::size_t> list() {
    auto conn = connect();
    StatementCounter counter(conn);
    auto tickets = collect_kds_tickets(conn);
    EXPECT_TRUE(tickets) << tickets.error();
    return {counter.texts(), tickets ? tickets->size() : 0};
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

}  // namespace
}  // namespace tavolin::server
