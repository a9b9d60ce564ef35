#pragma once
// The running retail offers, for tablets that price baskets the way the till
// does:
//
//   GET /api/retail-offers   200 [offer, ...]
//
// Every offer switched on (`is_enabled` = 1) and fully set up
// (`mechanic_pending` 0 or NULL), by priority then id, whatever its dates,
// each with its product links, category links and multibuy tiers nested:
//
//   {"amountOff":n,"categories":[{"categoryId","categoryName":"","role"}],
//    "endDate":text|null,"id","isEnabled":b,"mechanicPending":b,"name",
//    "percentOff":n,"priority":i,"products":[{"productId","productName":"","role"}],
//    "promoPrice":n,"rewardQuantity":i,"source","startDate":text|null,
//    "tiers":[{"quantity":i,"tierPrice":n}],"triggerQuantity":i,"type","updatedAt"}
//
// Columns are read by their declared type; a NULL is the empty text or 0
// (dates: null). A value whose stored type does not fit falls back per key:
// amounts and quantities null, `isEnabled` true, `mechanicPending` false,
// `priority` 0, `source` "Manual", a link's `role` "Both", dates null,
// `updatedAt` "". The identifying columns (offer id, name and type, link ids,
// tier quantity and price) have no fallback: such a row answers 500.
//
// Four statements whatever the number of offers; links and tiers are matched
// to offers in memory. A database whose `retail_offers` is missing or lacks a
// selected column answers []; any other failure, of the link and tier tables
// too, 500 with the database's text. Reads only, without the writer lock or
// a transaction, each statement on its own.
#include "common/db.h"
#include "common/json.h"
#include "server/route_table.h"

#include <expected>
#include <string>
#include <vector>

namespace tavolin::server {

std::expected<Json, std::string> collect_retail_offers(Connection& conn);

std::vector<RouteRow> retail_offer_routes();

}  // namespace tavolin::server
