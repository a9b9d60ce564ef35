/*
 * Answers three device routes: the active staff list, the PIN check and a member's theme. The list
 * and the PIN check read the members joined to their theme rows, which the theme route writes, so
 * the three depend on one key format in device_settings. A PIN check passes the address limit,
 * loads the candidates, charges the failure counts, and only then hands rows and PIN to a hashing
 * thread. The rows come back with the result, since the answer is built from them. Both limiters
 * are shared through AppState, and a success gives back what the check was charged.
 */
#include "server/routes/staff.h"

#include "common/ids.h"
#include "common/log.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "common/sql_params.h"
#include "common/utf8.h"
#include "server/auth.h"
#include "server/pairing.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

namespace tavolin::server {
namespace {

// The LEFT JOIN keeps a member who has no theme row, with theme NULL. The key prefix must stay
// equal to the one set_staff_theme writes, or saved themes would no longer be found.
constexpr std::string_view kStaffListSql =
    "SELECT s.id, s.name, s.colour, s.role, s.is_active, d.value AS theme FROM pos_staff s LEFT "
    "JOIN device_settings d ON d.key = 'staff_theme:' || s.id WHERE s.is_active = 1";
// read_candidates takes these columns by position, so their order is part of the contract: 0 to 4
// are the required texts and 5 is the theme.
constexpr std::string_view kCandidatesSql =
    "SELECT s.id, s.name, s.colour, s.role, s.pin_hash, d.value FROM pos_staff s LEFT JOIN "
    "device_settings d ON d.key = 'staff_theme:' || s.id WHERE s.is_active = 1";
constexpr std::string_view kStaffExistsSql = "SELECT COUNT(*) FROM pos_staff WHERE id = ?";
constexpr std::string_view kSetSettingSql =
    "INSERT OR REPLACE INTO device_settings (key, value) VALUES (?, ?)";

// ---- Staff list -------------------------------------------------------------------

const std::string* text_value(const Row& row, std::string_view column) {
  // A missing column, another type and text that is not UTF-8 all give null, so callers need one
  // test. The pointer refers to the row's own value and must not outlive the row.
  const SqlValue* value = row.find(column);
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  return text && is_utf8(*text) ? text : nullptr;
}

// colour "" and role "Staff" when not readable as text (NULL included). A
// row whose id, name, is_active or theme cannot be read fails the list: the
// interface writes these NOT NULL as text and integers.
std::expected<Json, std::string> staff_row_to_json(const Row& row) {
  const std::string* id = text_value(row, "id");
  const std::string* name = text_value(row, "name");
  auto active = row.get_int("is_active");
  if (!id || !name || !active) {
    return std::unexpected(
        "Failed to read a pos_staff row: id and name must be text and is_active "
        "an integer");
  }
  const SqlValue* theme = row.find("theme");
  const std::string* theme_text = text_value(row, "theme");
  // NULL is a member without a theme and is answered as null. A value that is there but is not
  // readable text fails instead, so the two cases are not confused.
  if (theme && !std::holds_alternative<std::monostate>(*theme) && !theme_text) {
    return std::unexpected("Failed to read the theme of a pos_staff row as text");
  }
  const std::string* colour = text_value(row, "colour");
  const std::string* role = text_value(row, "role");
  // The list spells its flag isActive while verified_staff_answer spells it is_active; clients see
  // both names, so they cannot be unified on one side only.
  return Json{{"colour", colour ? *colour : std::string()},
              {"id", *id},
              {"isActive", *active != 0},
              {"name", *name},
              {"role", role ? *role : std::string("Staff")},
              {"theme", theme_text ? Json(*theme_text) : Json(nullptr)}};
}

std::expected<Json, std::string> load_staff_list(Connection& conn) {
  auto rows = conn.query(kStaffListSql);
  RETURN_IF_ERROR(rows);
  Json staff = Json::array();
  for (const Row& row : *rows) {
    auto member = staff_row_to_json(row);
    // One unreadable row fails the whole list, so a device does not take a shortened list for the
    // complete one.
    RETURN_IF_ERROR(member);
    staff.push_back(std::move(*member));
  }
  return staff;
}

boost::asio::awaitable<Response> list_pos_staff(AppState state) {
  co_return co_await view_answer(state, load_staff_list);
}

// ---- PIN verification -------------------------------------------------------------

// Every column text and NOT NULL but the theme; any other row fails the read.
std::expected<std::vector<StaffCandidate>, std::string> read_candidates(Connection& conn) {
  auto rows = conn.query(kCandidatesSql);
  RETURN_IF_ERROR(rows);
  std::vector<StaffCandidate> candidates;
  candidates.reserve(rows->size());
  for (const Row& row : *rows) {
    StaffCandidate candidate;
    // The order here must follow the columns of kCandidatesSql: swapping two entries would still
    // compile and read, but would put, say, the role where the hash belongs.
    std::string* fields[] = {&candidate.id, &candidate.name, &candidate.colour, &candidate.role,
                             &candidate.pin_hash};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      auto text = row.get_text(i);
      RETURN_IF_ERROR(text);
      *fields[i] = std::move(*text);
    }
    if (!row.is_null(5)) {
      auto theme = row.get_text(5);
      RETURN_IF_ERROR(theme);
      candidate.theme = std::move(*theme);
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

bool is_bcrypt_hash(const std::string& hash) {
  static constexpr std::string_view kPrefixes[] = {"$2a$", "$2b$", "$2x$", "$2y$"};
  // A bcrypt hash such as "$2b$10$" followed by its data has 7 characters of prefix and cost, 22
  // of salt and 31 of digest, 60 in all.
  if (hash.size() != 60) return false;
  for (auto prefix : kPrefixes) {
    if (std::string_view(hash).starts_with(prefix)) return true;
  }
  return false;
}

// The member a check counts against: the named one when it is an active
// member, else nobody, so that made-up names cannot open fresh counts.
std::string counted_member(const std::vector<StaffCandidate>& candidates,
                           const std::optional<std::string>& staff_id) {
  if (staff_id && std::ranges::any_of(candidates, [&](const StaffCandidate& candidate) {
        return candidate.id == *staff_id;
      })) {
    return *staff_id;
  }
  return std::string();
}

// The index counts into the vector beside it. They travel together because the caller's vector has
// been moved from by the time the job ends.
struct PinMatch {
  std::optional<std::size_t> index;
  std::vector<StaffCandidate> candidates;
};

// The outcome of the hashing job: none when it failed, and whether it ran
// at all (a job refused before it ran looked at no hash).
struct PinCheck {
  std::optional<PinMatch> matched;
  bool looked_at = true;
};

// Matches `pin` against the candidates on the hashing threads, wiping the
// PIN there once compared. Both are moved from, straight into the job, so the
// PIN is copied nowhere else; the caller awaits this at once.
boost::asio::awaitable<PinCheck> match_pin_off_thread(std::vector<StaffCandidate>& candidates,
                                                      std::string& pin) {
  // The lambda is mutable because it wipes its own PIN and moves its rows out. The wipe comes
  // after match_staff_pin, which still reads the PIN.
  auto match = [rows = std::move(candidates), pin = std::move(pin)]() mutable {
    auto index = match_staff_pin(rows, pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return PinMatch{index, std::move(rows)};
  };
  PinCheck check;
  try {
    check.matched.emplace(co_await run_blocking(BlockingWork::hashing, std::move(match)));
  } catch (const ExecutorBusy& busy) {
    // Refused before it ran: too many checks at once. Answered at once, so
    // that a flood of checks costs the hashing threads no more.
    check.looked_at = false;
    log_error(kStaffLogTarget, "PIN verification task failed: {}", busy.what());
  } catch (const std::exception& failure) {
    log_error(kStaffLogTarget, "PIN verification task failed: {}", failure.what());
  } catch (...) {
    log_error(kStaffLogTarget, "PIN verification task failed: {}", "unknown failure");
  }
  co_return check;
}

Response verified_staff_answer(const StaffCandidate& found) {
  return Response::json(200, Json{{"colour", found.colour},
                                  {"id", found.id},
                                  {"is_active", true},
                                  {"name", found.name},
                                  {"role", found.role},
                                  {"theme", found.theme ? Json(*found.theme) : Json(nullptr)}});
}

boost::asio::awaitable<Response> verify_staff_pin(AppState state, VerifyPinRequest body, Request request) {
  const std::string key = request.peer_ip;
  // The address limit comes first, so an address past it costs neither a database read nor a hash.
  if (auto refused = check_rate_limit(*state.pin_limiter, key, kPinAttemptsText, *state.clock)) {
    co_return std::move(*refused);
  }
  auto candidates = co_await with_connection(state.pool, read_candidates);
  if (!candidates) {
    log_error(kStaffLogTarget, "Failed to query staff for PIN verification: {}", candidates.error());
    co_return json_error(500, "Internal error");
  }
  const std::optional<std::string> named = named_member(request);
  // `named` keeps whatever the body said, while `member` is empty unless that is an active member.
  // With an unknown "x9", the failure counts see no member, yet the comparison after the match
  // still holds the result against "x9" and answers 401.
  const std::string member = counted_member(*candidates, named);
  const std::string device = presenting_device(state, request).value_or(std::string());
  const PinCheckParties parties{device, member};
  PinFailureLimiter* failures = state.pin_failures.get();
  // The charge is taken before hashing rather than after a failure, so checks running side by side
  // are counted while they are still under way. Without a failure limiter this step is skipped.
  if (failures && !failures->admit(parties, *state.clock)) co_return json_error(429, kPinAttemptsText);
  PinCheck check = co_await match_pin_off_thread(*candidates, body.pin);
  if (!check.matched) {
    // Only a job refused before it ran gets its charge back. One that broke off after starting may
    // have compared hashes, so it stays counted.
    if (failures && !check.looked_at) failures->give_back(parties);
    co_return json_error(500, "Internal error");
  }
  const PinMatch& matched = *check.matched;
  // A right PIN of somebody other than the named member gets the same 401 as a wrong PIN, and its
  // charge is kept.
  if (!matched.index || (named && matched.candidates[*matched.index].id != *named)) {
    co_return json_error(401, "Invalid PIN");
  }
  // The two limiters are treated differently: the failure counts lose only this check's charge and
  // keep earlier failures, while the address starts afresh.
  if (failures) failures->give_back(parties);
  clear_rate_limit(*state.pin_limiter, key);
  co_return verified_staff_answer(matched.candidates[*matched.index]);
}

// ---- Theme ------------------------------------------------------------------------

boost::asio::awaitable<Response> set_staff_theme(AppState state, std::string staff_id,
                                                 StaffThemeRequest body) {
  if (body.theme != "light" && body.theme != "dark") {
    co_return json_error(400, "Choose light or dark mode");
  }
  MutationPlan plan{
      {},
      MutationForm::transaction,
      FailurePolicy::verbatim,
      OwnFailureText{kStaffLogTarget, "Failed to save staff theme: ", "Could not save appearance"}};
  auto save = [staff_id = std::move(staff_id),
               theme = std::move(body.theme)](Connection& conn) -> std::expected<void, Failure> {
    auto found = conn.query_optional(kStaffExistsSql, {staff_id});
    if (!found) return failed(std::move(found.error()));
    // COUNT(*) yields a row even when nobody matches, with 0; an absent row is read as 0 too, so
    // both end in the 404.
    auto count = *found ? (**found).get_int(0) : std::expected<std::int64_t, std::string>(0);
    if (!count) return failed(std::move(count.error()));
    if (*count == 0) return refused(404, "Staff member not found");
    // Each save makes a new revision, even when the theme is unchanged, so two saves of "dark"
    // leave different pending values.
    const std::string pending = write_json(Json{{"revision", uuid_v4()}, {"theme", theme}});
    // Both rows belong to one save: if the second write fails, the returned failure must undo the
    // first, which is why the plan asks for a transaction.
    const std::pair<std::string, std::string> rows[] = {
        {"staff_theme:" + staff_id, theme},
        {"staff_theme_pending:" + staff_id, pending},
    };
    for (const auto& [key, value] : rows) {
      if (auto done = conn.execute_one(kSetSettingSql, {key, value}); !done) {
        return failed(std::move(done.error()));
      }
    }
    return {};
  };
  auto saved = co_await run_mutation(state, std::move(plan), std::move(save));
  if (!saved) co_return std::move(saved.error());
  co_return Response::empty(204);
}

}  // namespace

bool bcrypt_pin_matches(std::string_view pin, const std::string& pin_hash) {
  // The shape is tested before crypt_rn, which picks its algorithm from the hash's prefix and
  // would otherwise work with other kinds as well.
  if (pin.find('\0') != std::string_view::npos || !is_bcrypt_hash(pin_hash)) return false;
  // crypt_data is tens of kilobytes, so it lives on the heap and not on the thread's stack.
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_rn wants it first
  // A string_view need not end in NUL, which crypt_rn requires, hence this copy of the PIN; it is
  // wiped below.
  const std::string phrase(pin);
  // The whole stored hash serves as the setting: bcrypt takes version, cost and salt from its
  // start, so an equal PIN reproduces the same 60 characters.
  const char* recomputed = crypt_rn(phrase.c_str(), pin_hash.c_str(), data.get(), sizeof(crypt_data));
  // Failure shows as null or as text starting with '*'. The length is compared first because
  // CRYPTO_memcmp reads the full hash size from both sides.
  bool same = recomputed != nullptr && recomputed[0] != '*' && std::strlen(recomputed) == pin_hash.size() &&
              CRYPTO_memcmp(recomputed, pin_hash.data(), pin_hash.size()) == 0;
  // `recomputed` points into this buffer, so the comparison has to be finished before the wipe.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(const_cast<char*>(phrase.data()), phrase.size());
  return same;
}

std::optional<std::size_t> match_staff_pin(const std::vector<StaffCandidate>& candidates,
                                           std::string_view pin) {
  std::optional<std::size_t> found;
  // A first match does not end the loop, since a second one must be ruled out. With matches at 1
  // and 3, found becomes 1 and index 3 then returns none; with a match at 1 alone, every hash is
  // computed and 1 is returned.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!bcrypt_pin_matches(pin, candidates[i].pin_hash)) continue;
    if (found) return std::nullopt;  // shared by two members: nobody
    found = i;
  }
  return found;
}

std::optional<std::string> named_member(const Request& request) {
  auto body = read_json_value(request);
  if (!body || !body->is_object()) return std::nullopt;
  const auto found = body->find("staffId");
  // An empty text still names someone, so it restricts the match; only a missing or non-text value
  // leaves the check open to any member.
  if (found == body->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::vector<RouteRow> staff_routes() {
  return {
      {"GET", "/api/pos-staff", RouteTier::device, bind_route(list_pos_staff)},
      {"POST", "/api/pos-staff/verify-pin", RouteTier::device, bind_route(verify_staff_pin)},
      {"PUT", "/api/pos-staff/:id/theme", RouteTier::device, bind_route(set_staff_theme, "id")},
  };
}

}  // namespace tavolin::server
