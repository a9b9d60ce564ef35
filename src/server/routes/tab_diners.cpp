/*
 * Saves one person of an open tab, with name and allergies, and carries the change to what depends
 * on it. The body is validated first; save_diner then runs under a guard on the tab's status and
 * refuses the edit where a closed bill, a running kitchen delivery or food already sent stands
 * against it. After that it updates the unsent items, the person's bill and the tab's list
 * together. A person and their bill share one id, which is why diner_id is also used to look up
 * bills.
 */
#include "server/routes/tab_diners.h"

#include "common/hex.h"
#include "common/ids.h"
#include "common/json_reader.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/tab_statements.h"
#include "server/routes/tab_items.h"

#include <array>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kBillStatusSql = "SELECT status FROM bills WHERE id = ? AND tab_id = ?";
constexpr std::string_view kKitchenBusySql =
    "SELECT COUNT(*) FROM kitchen_requests WHERE tab_id = ? AND status = 'Processing'";
// An item belongs to the person by its own record or, when it has none, by its bill. kFollowSql
// uses the same test for unprinted items, so the two must change together.
constexpr std::string_view kSentRecordsSql =
    "SELECT diner_json FROM tab_items WHERE tab_id = ? AND is_deleted = 0 AND is_printed = 1 AND "
    "(json_extract(diner_json, '$.id') = ? OR (diner_json IS NULL AND bill_id = ?))";
constexpr std::string_view kFollowSql =
    "UPDATE tab_items SET diner_json = ? WHERE tab_id = ? AND is_printed = 0 AND "
    "(json_extract(diner_json, '$.id') = ? OR (diner_json IS NULL AND bill_id = ?))";
constexpr std::string_view kRenameBillSql =
    "UPDATE bills SET name = ?, updated_at = ? WHERE id = ? AND tab_id = ?";
constexpr std::string_view kTabDinersSql = "UPDATE tabs SET diners_json = ?, updated_at = ? WHERE id = ?";

constexpr std::size_t kMaxNameLength = 80;
constexpr std::size_t kMaxAllergies = 50;
constexpr std::size_t kMaxAllergyText = 200;
constexpr std::array<std::string_view, 5> kAllergyKeys = {"allergenId", "allergenName", "allergenCode",
                                                          "allergenIcon", "allergenColour"};

using Change = std::expected<void, Failure>;

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes split 36 characters into groups of 8, 4, 4, 4 and 12: 8, then 8+1+4 = 13, then 18
    // and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool validate_diner_name(const Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  // Trimming only serves the test for emptiness. The length is taken from the untrimmed name,
  // which is also what gets stored.
  return !trim_white_space(text).empty() && text_length(text) <= kMaxNameLength;
}

bool validate_allergy_entries(const Json& allergies) {
  if (!allergies.is_array() || allergies.size() > kMaxAllergies) return false;
  for (const Json& entry : allergies) {
    if (!entry.is_object()) return false;
    for (std::string_view key : kAllergyKeys) {
      const Json& value = json_member(entry, key);
      // Each of the five keys must hold text, but the text may be empty. The type is tested first
      // because get_ref throws on another type.
      if (!value.is_string() || text_length(value.get_ref<const std::string&>()) > kMaxAllergyText) {
        return false;
      }
    }
  }
  return true;
}

bool has_diner_id(const std::vector<Json>& diners, std::string_view id) {
  for (const Json& diner : diners) {
    if (auto diner_id = text_member(diner, "id"); diner_id && *diner_id == id) return true;
  }
  return false;
}

// Whether a printed item of the person carries other allergies than `allergies`.
std::expected<bool, std::string> sent_with_other_allergies(Connection& conn, const std::string& tab_id,
                                                           const std::string& diner_id,
                                                           const Json& allergies) {
  auto rows = conn.query(kSentRecordsSql, {tab_id, diner_id, diner_id});
  RETURN_IF_ERROR(rows);
  for (const Row& row : *rows) {
    // A printed item without a record counts as sent with no allergies. Adding a first allergy
    // afterwards therefore compares [] with a list of one and is refused, while a change of name
    // alone passes.
    Json sent = Json::array();
    if (!row.is_null(std::size_t{0})) {
      auto text = row.get_text(0);
      RETURN_IF_ERROR(text);
      auto record = parse_json(*text);
      if (!record) return std::unexpected(record.error().describe());
      sent = json_member(*record, "allergies");
    }
    if (!same_request(sent, allergies)) return true;
  }
  return false;
}

Change save_diner(Connection& conn, const std::string& tab_id, const std::string& diner_id, const Json& diner,
                  const Clock& clock) {
  auto stored = conn.query_optional(kDinersSql, {tab_id});
  if (!stored) return failed(std::move(stored.error()));
  // The guard has already looked at the tab, so a missing row here is reported as a failure and
  // not as a 404.
  if (!*stored) return failed("Query returned no rows");
  auto text = (*stored)->get_text(0);
  if (!text) return failed(std::move(text.error()));
  auto diners = parse_json_array(*text);
  if (!diners) return failed(std::move(diners.error()));

  auto bill = conn.query_optional(kBillStatusSql, {diner_id, tab_id});
  if (!bill) return failed(std::move(bill.error()));
  // A person need not have a bill; only one that exists and is not open blocks the edit.
  if (*bill) {
    auto status = (*bill)->get_text(0);
    if (!status) return failed(std::move(status.error()));
    if (*status != "Open") return refused(409, "Conflict: this bill is no longer open.");
  }
  auto busy = query_count(conn, kKitchenBusySql, {tab_id});
  if (!busy) return failed(std::move(busy.error()));
  if (*busy > 0) {
    return refused(409, "Conflict: kitchen delivery is in progress; wait before editing allergies.");
  }
  auto differs = sent_with_other_allergies(conn, tab_id, diner_id, json_member(diner, "allergies"));
  if (!differs) return failed(std::move(differs.error()));
  if (*differs) {
    return refused(409,
                   "Conflict: food has already been sent with different allergy details. Speak to "
                   "the kitchen and use a new bill for further orders.");
  }
  // The limit holds for newcomers only: on a full table an existing person can still be edited,
  // since the old entry is replaced.
  if (diners->size() >= kMaxDiners && !has_diner_id(*diners, diner_id)) {
    return refused(400, "Invalid: this table already has 100 people.");
  }

  // The body is stored as it came, including keys that validation does not look at, and the same
  // text goes to each unsent item.
  const std::string record = write_json(diner);
  if (auto done = conn.execute(kFollowSql, {record, tab_id, diner_id, diner_id}); !done) {
    return failed(std::move(done.error()));
  }
  const std::vector<SqlValue> bill_name = {json_member(diner, "name").get<std::string>(),
                                           rfc3339_utc(clock.system_now()), diner_id, tab_id};
  // The person's bill, when there is one, takes the name: its row must be written.
  if (auto done = conn.execute_exactly(*bill ? 1 : 0, kRenameBillSql, bill_name); !done)
    return failed(std::move(done.error()));
  // This empties `diners`, so has_diner_id has to be asked before it. The edited person moves to
  // the end: editing B in [A, B, C] gives [A, C, B].
  Json list(std::move(*diners));
  remove_by_id(list, diner_id);
  list.push_back(diner);
  const std::vector<SqlValue> tab = {write_json(list), rfc3339_utc(clock.system_now()), tab_id};
  if (auto done = conn.execute_one(kTabDinersSql, tab); !done) return failed(std::move(done.error()));
  return {};
}

boost::asio::awaitable<Response> update_tab_diner(AppState state, std::string tab_id, std::string diner_id,
                                                  Json body) {
  if (!validate_diner(body, diner_id)) co_return json_error(400, kInvalidDinerText);
  // save_diner does not test the tab's status itself and relies on this guard for it.
  MutationPlan plan{Guard::tab_open(tab_id)};
  auto save = [tab_id, diner_id, body = std::move(body), clock = state.clock](Connection& conn) {
    return save_diner(conn, tab_id, diner_id, body, *clock);
  };
  auto saved = co_await run_mutation(state, std::move(plan), std::move(save));
  if (!saved) co_return std::move(saved.error());
  publish_pos_event(state, TabUpdated{tab_id});
  co_return Response::empty(204);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  // Four spellings pass: 32 hex digits, 36 characters with dashes, the same in braces (38), and
  // the same after "urn:uuid:" (9 + 36 = 45). Letter case is free, and nothing is converted to a
  // common form.
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex(c)) return false;
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return is_hyphenated(text.substr(kUrn.size()));
  return is_hyphenated(text);
}

bool validate_diner(const Json& body, std::string_view id) {
  if (!is_uuid_text(id) || !body.is_object()) return false;
  const Json& body_id = json_member(body, "id");
  // Path and body ids are compared byte for byte, so the same UUID in another case or spelling is
  // refused.
  if (!body_id.is_string() || body_id.get_ref<const std::string&>() != id) return false;
  return validate_diner_name(json_member(body, "name")) &&
         validate_allergy_entries(json_member(body, "allergies"));
}

std::vector<RouteRow> tab_diner_routes() {
  return {
      {"PUT", "/api/tabs/:tabId/diners/:id", RouteTier::device, bind_route(update_tab_diner, "tabId", "id")},
  };
}

}  // namespace tavolin::server
