#pragma once
// The people of a tab and their allergies, so that food is ordered for a
// person and the kitchen hears of that person's allergies.
//
// Diner record (compact JSON, keys in ascending byte order):
//   id         the id of the bill the person sits on, a UUID text
//   name       not blank after trimming Unicode white space, at most 80
//              characters as sent (stored untrimmed)
//   allergies  0 to 50 DinerAllergy objects, in the order sent: the texts
//              allergenId, allergenName, allergenCode, allergenIcon and
//              allergenColour, each at most 200 characters; further keys kept
//   any other key, kept as sent
// Stored as an array in `tabs.diners_json` (in order of last save, at most
// 100 people from this route) and as one record in `tab_items.diner_json`.
// An item belongs to a person when its record's `id` is the person's, or it
// has no record and sits on the person's bill. An unprinted item follows its
// person on each save; a printed one keeps the record the kitchen was told,
// and the person's allergies may no longer differ from it.
//
//   PUT /api/tabs/:tabId/diners/:id  (device tier), body a Diner record
//   whose `id` is the path's; 204 and TabUpdated. In one transaction under
//   DB_WRITE_LOCK on an open tab: the person's items that are not printed
//   (removed ones too) take the record, the person's bill its name, and the
//   tab's list the record at its end. Refusals: 400 "Enter a name and valid
//   allergies." (before the lock), 409 "Conflict: this bill is no longer
//   open.", 409 kitchen delivery in progress, 409 food already sent with
//   other allergies, 400 "Invalid: this table already has 100 people.".
#include "common/json.h"
#include "server/route_table.h"

#include <string_view>
#include <vector>

namespace tavolin::server {

inline constexpr std::size_t kMaxDiners = 100;
inline constexpr std::string_view kInvalidDinerText = "Enter a name and valid allergies.";

// Whether `text` is a UUID: 32 hexadecimal digits in either case, plain,
// hyphenated 8-4-4-4-12, braced ("{...}") or as a URN ("urn:uuid:...").
bool is_uuid_text(std::string_view text);

// Whether `body` is a valid Diner record for the path's `id`.
bool validate_diner(const Json& body, std::string_view id);

std::vector<RouteRow> tab_diner_routes();

}  // namespace tavolin::server
