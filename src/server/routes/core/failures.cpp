/*
 * Turns a failed operation into the HTTP answer a route sends. A failure is built either as a
 * refusal, which carries its own status and text, or as a database error, whose answer is chosen
 * only in failure_response. There a policy or a route's own wording decides how much of the error
 * text the client sees.
 */
#include "server/routes/core/failures.h"

#include "common/log.h"
#include "server/route_answers.h"

#include <optional>
#include <utility>

namespace tavolin::server {
namespace {

// Only a prefix at the very start counts, case-sensitively; nullopt leaves the caller to answer
// 500.
std::optional<unsigned> category_status(std::string_view text) {
  if (text.starts_with("Conflict:")) return 409;
  if (text.starts_with("Invalid:")) return 400;
  if (text.starts_with("Not found:")) return 404;
  return std::nullopt;
}

// Searches the whole text, so the marker is still found behind a prefix added in front of it.
bool is_sold_out(std::string_view text) { return text.find("Unavailable:") != std::string_view::npos; }

}  // namespace

Failure Failure::refusal(unsigned status, std::string text) {
  return Failure(Kind::refusal, status, std::move(text), FailurePolicy::mapped);
}

// The stored policy is not consulted for this kind; the one passed to failure_response applies.
Failure Failure::database(std::string text) {
  return Failure(Kind::database, 500, std::move(text), FailurePolicy::mapped);
}

Failure Failure::database(std::string text, FailurePolicy policy) {
  return Failure(Kind::database_fixed, 500, std::move(text), policy);
}

std::unexpected<Failure> refused(unsigned status, std::string_view text) {
  return std::unexpected(Failure::refusal(status, std::string(text)));
}

std::unexpected<Failure> failed(std::string text) {
  return std::unexpected(Failure::database(std::move(text)));
}

std::unexpected<Failure> failed(std::string text, FailurePolicy policy) {
  return std::unexpected(Failure::database(std::move(text), policy));
}

Response failure_response(Failure failure, FailurePolicy policy) {
  if (failure.kind_ == Failure::Kind::refusal) return json_error(failure.status_, failure.text_);
  // A policy fixed when the failure was made overrides the caller's.
  if (failure.kind_ == Failure::Kind::database_fixed) policy = failure.policy_;
  switch (policy) {
    case FailurePolicy::verbatim: return json_error(500, failure.text_);
    case FailurePolicy::item: return item_error_response(failure.text_);
    case FailurePolicy::mapped: break;
  }
  return lan_error_response(std::move(failure.text_));
}

Response failure_response(Failure failure, const OwnFailureText& own) {
  if (failure.kind_ == Failure::Kind::refusal) return json_error(failure.status_, failure.text_);
  // The database text goes to the log only, and even a fixed policy is ignored here.
  log_error(own.log_target, "{}{}", own.log_prefix, failure.text_);
  return json_error(500, own.text);
}

Response lan_error_response(std::string text) {
  // Tested before the prefixes, so "Invalid: Unavailable: x" gives 409, not 400.
  if (is_sold_out(text)) return json_error(409, kSoldOutText);
  if (auto status = category_status(text)) return json_error(*status, text);
  log_error(kMutationLogTarget, "LAN mutation failed: {}", text);
  return json_error(500, kSaveFailedText);
}

Response item_error_response(std::string_view text) {
  if (is_sold_out(text)) return json_error(409, kSoldOutText);
  if (auto status = category_status(text)) return json_error(*status, text);
  // Unlike lan_error_response, an unrecognised text reaches the client unchanged and is not logged
  // here.
  return json_error(500, text);
}

}  // namespace tavolin::server
