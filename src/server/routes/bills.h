#pragma once
// The bills of a tab, from a paired tablet. A tab is paid in bills; each item
// sits on at most one of them (`tab_items.bill_id`). A bill whose status is
// not exactly "Open" has been paid at the till and no device changes it.
//
// Routes (under /api behind the device gate; bodies are free JSON values):
//   GET    /api/tabs/:tabId/bills                      200 the rows, by created_at
//   POST   /api/tabs/:tabId/bills                      200 the new bill
//   PUT    /api/tabs/:tabId/bills/:billId              200 BillDto (rename)
//   DELETE /api/tabs/:tabId/bills/:billId              204 (its items stay, on no bill)
//   POST   /api/tabs/:tabId/bills/:billId/discount     200 BillDto (keep or clear only)
//   POST   /api/tabs/:tabId/bills/:billId/assign-items 200 TabDto
//   POST   /api/tabs/:tabId/bills/merge                200 TabDto
// Every change runs through run_mutation behind the tab's open check, stamps
// the tab's `updated_at`, and is announced with TabUpdated after the commit.
// Refusals and database failures are answered as routes/core/failures.h maps them;
// where a single statement has always answered 500 with the database's own
// text, bills.cpp says so beside it.
//
// Merging. The sources (sorted, duplicates dropped) and the target must all
// be open bills of the tab. Before any item moves, each merged bill gives its
// items without a person record the bill's person (the tab's diner of that
// id, else {"allergies":[],"id":bill,"name":bill's name}), the tab's diner
// list gains that person when missing, and its discount is worked out afresh
// from its type, value and its items' net amounts (retail-service and removed
// lines left out). The target then carries one "Fixed" discount of the sum,
// or "None" when the sum is 0. A bill whose discount would come out below 0
// (its items net below zero) adds 0: a merge never turns a discount into a
// surcharge. Then the items move to the target (removed lines too) and the
// sources are deleted, in that order, as `tab_items.bill_id` may reference
// `bills(id)`.
#include "common/db.h"
#include "server/route_table.h"
#include "server/routes/core/failures.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kNoSourcesText = "Choose at least two different bills";
inline constexpr std::string_view kNoTargetText = "Missing targetBillId";
inline constexpr std::string_view kMergeIntoItselfText = "Cannot merge a bill into itself";

// The discount one bill brings into a merge: `item_discount_amount` of its
// type and value on `base` (its items net of their own discounts), and 0 when
// that would be negative or not a number.
double merged_bill_discount(std::string_view type, double value, double base);

// The per-bill work of a merge (see the top), in the caller's open
// transaction, for the sources then the target. Writes the target's discount
// and the tab's diner list; moves no item. Fails with the person refusal of
// resolve_item_diner, or with a database failure under the route's policy
// carrying the database's or the JSON reader's text.
std::expected<void, Failure> merge_bill_diners_and_discounts(Connection& conn, std::string_view tab_id,
                                                             const std::vector<std::string>& sources,
                                                             std::string_view target);

// The rows of the bill routes.
std::vector<RouteRow> bill_routes();

}  // namespace tavolin::server
