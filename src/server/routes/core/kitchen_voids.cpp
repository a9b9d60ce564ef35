/*
 * Tells whether the kitchen has seen an item and writes the rows that make it stop. The two
 * questions go through `single_integer`, which reduces a one-column result to a number; the two
 * writes go straight to the connection. What counts as sent is spelled out twice in SQL, for one
 * item and for a whole tab, so a change to one belongs in the other. No transaction is opened
 * here: a check and the write that rests on it hold together only inside the caller's.
 */
#include "server/routes/core/kitchen_voids.h"
#include "common/propagate.h"

namespace tavolin::server {
namespace {

// The COALESCE keeps an unprinted item with a NULL flag at 0; without it NULL OR 0 would give
// NULL, not a number.
constexpr std::string_view kSentSql =
    "SELECT COALESCE(is_printed, 0) OR EXISTS(SELECT 1 FROM kitchen_station_items WHERE tab_id = ? "
    "AND item_id = ?) OR EXISTS(SELECT 1 FROM kds_ticket_items WHERE tab_item_id = ?) FROM "
    "tab_items WHERE id = ? AND tab_id = ?";
constexpr std::string_view kHasVoidSql = "SELECT COUNT(*) FROM kitchen_voids WHERE id = ? AND tab_id = ?";
constexpr std::string_view kInsertVoidSql =
    "INSERT INTO kitchen_voids (id, tab_id, reason, created_at) VALUES (?, ?, ?, ?)";
// The reason and time stand in the select list, so they bind before the tab id. OR IGNORE skips an
// item whose id already has a row and goes on with the rest.
constexpr std::string_view kVoidSentItemsSql =
    "INSERT OR IGNORE INTO kitchen_voids (id,tab_id,reason,created_at) SELECT i.id,i.tab_id,?,? "
    "FROM tab_items i WHERE i.tab_id=? AND COALESCE(i.is_deleted,0)=0 AND (i.is_printed=1 OR "
    "EXISTS(SELECT 1 FROM kitchen_station_items k WHERE k.tab_id=i.tab_id AND k.item_id=i.id) OR "
    "EXISTS(SELECT 1 FROM kds_ticket_items k WHERE k.tab_item_id=i.id))";

std::expected<std::int64_t, std::string> single_integer(Connection& conn, std::string_view sql,
                                                        const std::vector<SqlValue>& params) {
  auto row = conn.query_optional(sql, params);
  RETURN_IF_ERROR(row);
  // Reached by the sent query when the item is not on the tab; a COUNT always yields a row.
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  return (*row)->get_int(0);
}

}  // namespace

std::expected<bool, std::string> item_already_sent(Connection& conn, std::string_view tab_id,
                                                   std::string_view item_id) {
  const std::string tab(tab_id);
  const std::string item(item_id);
  auto sent = single_integer(conn, kSentSql, {tab, item, item, item, tab});
  RETURN_IF_ERROR(sent);
  return *sent != 0;
}

std::expected<bool, std::string> has_kitchen_void(Connection& conn, std::string_view tab_id,
                                                  std::string_view item_id) {
  auto count = single_integer(conn, kHasVoidSql, {std::string(item_id), std::string(tab_id)});
  RETURN_IF_ERROR(count);
  return *count > 0;
}

std::expected<void, std::string> insert_kitchen_void(Connection& conn, std::string_view tab_id,
                                                     std::string_view item_id, std::string_view reason,
                                                     std::string_view created_at) {
  return conn.execute_one(kInsertVoidSql, {std::string(item_id), std::string(tab_id), std::string(reason),
                                           std::string(created_at)});
}

std::expected<void, std::string> void_sent_items_of_tab(Connection& conn, std::string_view tab_id,
                                                        std::string_view reason,
                                                        std::string_view created_at) {
  // Items already marked deleted are passed over, so this has to run before the tab's items are
  // marked.
  return conn.execute(kVoidSentItemsSql, {std::string(reason), std::string(created_at), std::string(tab_id)});
}

}  // namespace tavolin::server
