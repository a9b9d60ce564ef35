#pragma once
// The venue's staff as paired devices see them, under /api behind the device
// gate. Staff, their roles and PIN hashes are the till interface's
// (`pos_staff`); a member's theme is the device_settings row
// "staff_theme:{id}".
//
//   GET  /api/pos-staff               active members: colour, id, isActive,
//                                     name, role, theme (null without a row)
//   POST /api/pos-staff/verify-pin    {"pin"} → the one active member whose
//                                     bcrypt hash the PIN matches (and who is
//                                     the member named, when one is): colour,
//                                     id, is_active (true), name, role, theme
//   PUT  /api/pos-staff/:id/theme     {"theme":"light"|"dark"} → 204
//
// PIN checks. Each address (the peer's IP text) has RATE_LIMIT_MAX_ATTEMPTS
// checked attempts per window in `pin_limiter`, counted before the PIN is
// looked at; a success clears the address's count. Past that, failures are
// counted whatever the address (`pin_failures`, see server/pin_failures.h)
// against the device whose token the check presents, against the member it
// names when that is an active one, and against the total; a count at its
// limit answers the same 429. A body object may name the member the device
// expects with a text "staffId" beside "pin". That hint is no field of the
// record (whose object form skips unknown keys and whose array form has the
// one element): it is read apart from it, and any other value under the key
// names nobody. Every active member's hash is
// verified on the hashing executor (bcrypt through libxcrypt), the
// recomputed hash compared in constant time. A PIN that two members share
// identifies nobody, and a PIN holding a NUL character matches nobody
// (bcrypt reads a PIN only up to its first NUL). Neither the PIN nor a hash
// is ever logged or answered.
//   401 "Invalid PIN"; 429 "Too many PIN attempts. Try again in a minute.";
//   500 "Internal error" (the reason logged)
//
// Theme. Exactly "light" or "dark", else 400 "Choose light or dark mode"
// without touching the database; then, under DB_WRITE_LOCK in one
// transaction, the member must exist (active or not; 404 "Staff member not
// found") and two rows are written: "staff_theme:{id}" = the theme, and
// "staff_theme_pending:{id}" = {"revision":<new UUID>,"theme":<theme>}, which
// the till's interface forwards to the back office. Nothing is published.
// A database failure: 500 "Could not save appearance", the reason logged.
#include "common/db.h"
#include "server/body_reader.h"
#include "server/route_table.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavolin::server {

inline constexpr std::string_view kStaffLogTarget = "tavolin_epos_lib::server::routes::staff";
inline constexpr std::string_view kPinAttemptsText = "Too many PIN attempts. Try again in a minute.";

struct VerifyPinRequest {
  std::string pin;
};
constexpr auto body_fields(std::type_identity<VerifyPinRequest>) {
  return body_record<VerifyPinRequest>("VerifyPinRequest", body_field("pin", &VerifyPinRequest::pin));
}

// The member a PIN check's body names as the one the device expects: the
// text under "staffId" of a body object (the last one when the key is given
// twice); none for anything else. Read leniently, after the record has been.
std::optional<std::string> named_member(const Request& request);

struct StaffThemeRequest {
  std::string theme;
};
constexpr auto body_fields(std::type_identity<StaffThemeRequest>) {
  return body_record<StaffThemeRequest>("StaffThemeRequest", body_field("theme", &StaffThemeRequest::theme));
}

// An active member as the PIN check reads it.
struct StaffCandidate {
  std::string id;
  std::string name;
  std::string colour;
  std::string role;
  std::string pin_hash;
  std::optional<std::string> theme;
};

// Whether `pin` is the PIN of the bcrypt hash `pin_hash` ($2a$, $2b$, $2x$
// or $2y$, with its own cost and salt). Anything that is not such a hash,
// and a PIN holding NUL, never matches. Slow by design: run it on the
// blocking pool.
bool bcrypt_pin_matches(std::string_view pin, const std::string& pin_hash);

// The index of the one candidate whose hash `pin` matches; none when no
// candidate or two or more match (it stops at the second match).
std::optional<std::size_t> match_staff_pin(const std::vector<StaffCandidate>& candidates,
                                           std::string_view pin);

std::vector<RouteRow> staff_routes();

}  // namespace tavolin::server
