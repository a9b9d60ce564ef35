#pragma once
// How a route's failure becomes its answer, in one place.
//
// A check or a change fails with a `Failure`, which is one of two things:
//   - a refusal: a rule of the system said no. It carries its status and its
//     text and is always answered json_error(status, text), whatever the
//     route's policy. Make it where the rule is checked:
//       if (paid) return refused(409, "Conflict: this bill is already paid");
//   - a database failure: the database, the pool or the program failed. Its
//     text is the database layer's own; the route's `FailurePolicy` decides
//     what the device sees of it:
//       if (!done) return failed(std::move(done.error()));
//     A step whose failure has always been answered its own way names that
//     policy on the value itself (`failed(text, policy)`); the
//     route's policy then does not apply to it.
// `failure_response(failure, policy)` is the only mapping; a route never
// builds a prefixed text to have it parsed back into a status.
#include "server/http.h"

#include <expected>
#include <string>
#include <string_view>

namespace tavolin::server {

inline constexpr std::string_view kSoldOutText =
    "Item sold out or insufficient portions. Check availability at the till.";
inline constexpr std::string_view kSaveFailedText = "Unable to save changes on the host";
inline constexpr std::string_view kMutationLogTarget = "tavolin_epos_lib::server::routes::mutations";

// What a device sees of a database failure.
enum class FailurePolicy {
  // lan_error_response: the venue's sold-out refusal when the text carries
  // "Unavailable:", otherwise logged and answered 500 kSaveFailedText.
  mapped,
  // 500 with the database's text, not logged.
  verbatim,
  // item_error_response: sold out 409 and the categories as `mapped`,
  // otherwise 500 with the text, not logged.
  item,
};

// A route that answers every database failure with a text of its own, for
// a device that shows it, and keeps the database's text for the log:
// logged at error level under `log_target` as "{log_prefix}{database text}",
// answered json_error(500, text). Refusals are answered as always.
struct OwnFailureText {
  std::string_view log_target;
  std::string_view log_prefix;
  std::string_view text;
};

class Failure {
 public:
  // Answered json_error(status, text) under every policy.
  static Failure refusal(unsigned status, std::string text);
  // Answered by the route's policy.
  static Failure database(std::string text);
  // Answered by `policy` whatever the route's policy.
  static Failure database(std::string text, FailurePolicy policy);

  bool is_refusal() const { return kind_ == Kind::refusal; }
  unsigned status() const { return status_; }  // of a refusal; 500 otherwise
  const std::string& text() const { return text_; }

 private:
  enum class Kind { refusal, database, database_fixed };
  Failure(Kind kind, unsigned status, std::string text, FailurePolicy policy)
      : kind_(kind), status_(status), policy_(policy), text_(std::move(text)) {}

  Kind kind_;
  unsigned status_;
  FailurePolicy policy_;  // of database_fixed only
  std::string text_;

  friend Response failure_response(Failure failure, FailurePolicy policy);
  friend Response failure_response(Failure failure, const OwnFailureText& own);
};

// The failures as a fallible step returns them, made where they arise:
//   if (paid) return refused(409, "Conflict: this bill is already paid");
//   if (!done) return failed(std::move(done.error()));
// A refusal with its status and text.
std::unexpected<Failure> refused(unsigned status, std::string_view text);
// A database failure answered by the route's policy.
std::unexpected<Failure> failed(std::string text);
// A database failure answered by `policy` whatever the route's.
std::unexpected<Failure> failed(std::string text, FailurePolicy policy);

// The answer to `failure` under the route's `policy`. Never fails.
Response failure_response(Failure failure, FailurePolicy policy);
// The answer to `failure` as `own` says.
Response failure_response(Failure failure, const OwnFailureText& own);

// The answers to a database failure by its text. Only texts the till did not
// write itself come here (the database's, a trigger's, a reader's): the
// till's own refusals are `Failure::refusal`s and carry their status.
//
// The answer to a failure known only by its text: sold out 409 (the text holds
// "Unavailable:" anywhere, as the venue's availability triggers word it behind
// the database layer's description), a text starting with "Conflict:" 409,
// "Invalid:" 400 or "Not found:" 404 with the text (exact, case-sensitive
// bytes); anything else is logged ("LAN mutation failed: {}", error level,
// target kMutationLogTarget) and answered 500 kSaveFailedText.
Response lan_error_response(std::string text);

// As lan_error_response for sold out and the categories; anything else 500
// with the text itself, not logged.
Response item_error_response(std::string_view text);

}  // namespace tavolin::server
