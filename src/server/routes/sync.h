#pragma once
// GET /api/sync/catalog: the whole catalogue, the active staff and the tables
// in one answer, so that a device fills or refreshes its own copy at once.
// Nothing is nested: each key holds the rows of one table as row objects
// (row_to_json_object; stored JSON text stays a string) and the device joins
// them through their id columns. A query string changes nothing. The rows
// are written straight into the answer's text (row_text.h), never held as
// JSON values: the snapshot is the largest answer the till gives.
//
// The fourteen statements run in the order of the answer's keys, each array
// written where it goes, on one pooled connection, outside any transaction
// and without the writer lock, so the arrays are not one consistent picture.
// Their number is fixed whatever the size of the venue: each reads one table
// whole. When more than one fails, the answer is the failure of the first of
// them in the order of kSyncCatalogStatements.
//
// Failures: `categories` or `products` unreadable answers 500 with the
// database's text. Any other table that is missing, or lacks a column
// named, gives an empty array; any other failure of it is answered 500 too,
// since a device would otherwise replace its copy with an empty list.
#include "common/db.h"
#include "server/route_table.h"

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

struct SyncStatement {
  std::string_view key;  // of the answer
  std::string_view sql;
};

inline constexpr std::array<SyncStatement, 14> kSyncCatalogStatements = {{
    {"categories", "SELECT id, name, parent_id, sort_order, image_url FROM categories ORDER BY sort_order"},
    {"products", "SELECT * FROM products"},
    {"productSizes", "SELECT * FROM product_sizes ORDER BY sort_order"},
    {"productSizeOptions", "SELECT * FROM product_size_options ORDER BY sort_order"},
    {"extraCategories", "SELECT * FROM extra_categories ORDER BY sort_order"},
    {"extras", "SELECT * FROM extras ORDER BY sort_order"},
    {"productExtraCategories", "SELECT * FROM product_extra_categories"},
    {"productExtras", "SELECT * FROM product_extras"},
    {"mealDealOptions", "SELECT * FROM meal_deal_options ORDER BY sort_order"},
    {"mealDealOptionProducts", "SELECT * FROM meal_deal_option_products"},
    {"productCategories", "SELECT * FROM product_categories"},
    // No PIN hash leaves the till.
    {"staff", "SELECT id, name, colour, role, is_active FROM pos_staff WHERE is_active = 1"},
    {"tables", "SELECT * FROM tables"},
    {"courseGroups", "SELECT * FROM course_groups ORDER BY sort_order"},
}};

// The snapshot object as JSON text, keys in ascending byte order: the bytes
// of write_json on the object of the fourteen query_json_objects arrays.
std::expected<std::string, std::string> load_sync_catalog(Connection& conn);

std::vector<RouteRow> sync_routes();

}  // namespace tavolin::server
