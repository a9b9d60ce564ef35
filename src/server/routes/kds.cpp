/*
 * Turns the open tickets into one JSON text and applies the two status changes a kitchen display
 * can ask for. The list is read level by level, tickets, then their lines, then the lines' extras,
 * and nested while it is written. Both changes run through run_mutation, and their events are
 * published only after it succeeds, so no listener hears of a change that was refused or rolled
 * back.
 */
#include "server/routes/kds.h"

#include "common/log.h"
#include "common/propagate.h"
#include "server/events.h"
#include "server/route_answers.h"
#include "server/routes/core/mutations.h"
#include "server/routes/core/row_objects.h"
#include "server/routes/core/row_text.h"

#include <optional>
#include <string>
#include <utility>

namespace tavolin::server {
namespace {

constexpr std::string_view kBumpSql = "UPDATE kds_tickets SET status = 'Bumped', updated_at = ? WHERE id = ?";
// Voided lines are left out, so a ticket with one Ready line and one voided Fired line counts 0
// unfinished.
constexpr std::string_view kUnfinishedSql =
    "SELECT COUNT(*) FROM kds_ticket_items WHERE kds_ticket_id = ? AND is_voided = 0 AND status != "
    "'Ready'";
constexpr std::string_view kTicketReadySql =
    "UPDATE kds_tickets SET status = 'Ready', updated_at = ? WHERE id = ?";
// The condition on 'New' keeps a ticket that is already past it from being set back; such a ticket
// also keeps its `updated_at`.
constexpr std::string_view kTicketStartedSql =
    "UPDATE kds_tickets SET status = 'InProgress', updated_at = ? WHERE id = ? AND status = 'New'";

constexpr std::string_view kInvalidStatusText = "Invalid status. Must be Fired, Preparing, or Ready.";

// The line statement of each status a display may set.
std::optional<std::string_view> line_status_sql(std::string_view status) {
  // All three statements take their parameters in the same order, time, line id, ticket id,
  // because change_line binds them without knowing which one it was given. A new status must keep
  // that order.
  if (status == "Fired") {
    return "UPDATE kds_ticket_items SET status = 'Fired', fired_at = ? WHERE id = ? AND kds_ticket_id = ?";
  }
  if (status == "Preparing") {
    return "UPDATE kds_ticket_items SET status = 'Preparing', started_at = ? WHERE id = ? AND "
           "kds_ticket_id = ?";
  }
  if (status == "Ready") {
    return "UPDATE kds_ticket_items SET status = 'Ready', ready_at = ? WHERE id = ? AND kds_ticket_id = ?";
  }
  return std::nullopt;
}

boost::asio::awaitable<Response> list_kds_tickets(AppState state) {
  co_return co_await view_answer(state, [](Connection& conn) { return kds_tickets_text(conn); });
}

boost::asio::awaitable<Response> bump_kds_ticket(AppState state, std::string ticket_id) {
  const std::string bumped_at = now_text(state);
  // A single UPDATE succeeds or fails as a whole, so the writer lock is enough and no transaction
  // is asked for.
  MutationPlan plan{{}, MutationForm::lock_only, FailurePolicy::verbatim};
  // The ids are copied into the lambda because `ticket_id` is needed again for the event once the
  // change is done.
  auto bump = [bumped_at, ticket_id](Connection& conn) -> std::expected<void, Failure> {
    auto changed = conn.changes(kBumpSql, {bumped_at, ticket_id});
    if (!changed) return failed(std::move(changed.error()));
    // The count is of rows matched by the id, not of values that differ, so bumping a ticket twice
    // still gives 1 and only an unknown id gives 0.
    if (*changed == 0) return refused(404, "Not found");
    return {};
  };
  auto bumped = co_await run_mutation(state, std::move(plan), std::move(bump));
  if (!bumped) co_return std::move(bumped.error());
  publish_pos_event(state, KdsTicketBumped{ticket_id});
  co_return Response::empty(200);
}

// The line's change and the ticket's status after it, in the transaction;
// whether no line of the ticket is left unfinished. The ticket's own status
// is a consequence of its lines: its failure is logged, not answered.
std::expected<bool, Failure> change_line(Connection& conn, std::string_view line_sql,
                                         const std::string& ticket_id, const std::string& item_id,
                                         const std::string& changed_at) {
  auto changed = conn.changes(line_sql, {changed_at, item_id, ticket_id});
  if (!changed) return failed(std::move(changed.error()));
  // The statement matches both ids, so a line that exists on another ticket also ends here, before
  // the ticket's status is touched.
  if (*changed == 0) return refused(404, "KDS ticket item not found");

  std::int64_t unfinished = 1;  // unreadable: the ticket is not called ready
  // This must run after the line's update: on the same connection it sees the new status. With
  // lines Ready and Preparing, setting the second to Ready gives 0 and the ticket becomes Ready;
  // setting it to Fired gives 1.
  if (auto row = conn.query_optional(kUnfinishedSql, {ticket_id}); row && *row) {
    if (auto count = (*row)->get_int(0)) unfinished = *count;
  }
  const bool ready = unfinished == 0;
  // Both ticket statements bind the time and then the ticket id, which lets one call serve either.
  // A failure here is no reason to return an error, since that would roll back the cook's change
  // to the line.
  if (auto done = conn.execute(ready ? kTicketReadySql : kTicketStartedSql, {changed_at, ticket_id}); !done) {
    log_error(kKdsLogTarget, "Failed to update KDS ticket status to {}: {}", ready ? "Ready" : "InProgress",
              done.error());
  }
  return ready;
}

boost::asio::awaitable<Response> update_kds_item_status(AppState state, std::string ticket_id,
                                                        std::string item_id,
                                                        UpdateKdsItemStatusRequest body) {
  const std::string changed_at = now_text(state);
  // The request's status only selects a fixed statement and never becomes part of the SQL. The
  // view points to a string literal, so the lambda can carry it past this coroutine's suspension.
  const auto line_sql = line_status_sql(body.status);
  if (!line_sql) co_return json_error(400, kInvalidStatusText);
  MutationPlan plan{{}, MutationForm::transaction, FailurePolicy::verbatim};
  auto change = [sql = *line_sql, ticket_id, item_id, changed_at](Connection& conn) {
    return change_line(conn, sql, ticket_id, item_id, changed_at);
  };
  auto ready = co_await run_mutation(state, std::move(plan), std::move(change));
  if (!ready) co_return std::move(ready.error());
  // `*ready` comes from the count made inside the transaction, so it already includes this line's
  // change.
  if (*ready) publish_pos_event(state, KdsTicketUpdated{ticket_id});
  publish_pos_event(state, KdsItemStatusChanged{ticket_id, item_id, body.status});
  co_return Response::empty(200);
}

}  // namespace

// Reads all rows first and writes afterwards, so a failing statement returns its error before any
// text exists.
std::expected<std::string, std::string> kds_tickets_text(Connection& conn) {
  auto tickets = read_row_pieces(conn, kKdsTicketsSql, {}, DinerText::as_null, "items", "");
  RETURN_IF_ERROR(tickets);
  // Without tickets there are no ids to look up, so the other two statements are skipped.
  if (tickets->empty()) return std::string("[]");
  auto lines =
      read_row_pieces(conn, kKdsItemsSql, {tickets->id_list()}, DinerText::as_null, "extras", "kdsTicketId");
  RETURN_IF_ERROR(lines);
  RowPieces extras;
  // An id list of "[]" means that no ticket has a line; `extras` then stays empty and the code
  // below runs unchanged.
  if (std::string ids = lines->id_list(); ids != "[]") {
    auto read =
        read_row_pieces(conn, kKdsExtrasSql, {std::move(ids)}, DinerText::refuse, "", "kdsTicketItemId");
    RETURN_IF_ERROR(read);
    extras = std::move(*read);
  }

  // Every line takes its extras in fetch order, whether it is attached or
  // not; then the lines go to their tickets.
  ChildGroups extras_of(extras);
  // Holds, for each line's index, the indexes of its extras, so that write_line can look them up
  // by line number while the tickets are written in their own order.
  std::vector<std::vector<std::size_t>> line_extras(lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) line_extras[i] = extras_of.take(lines->id(i));
  ChildGroups lines_of(*lines);

  const auto write_extra = [&extras](std::string& out, std::size_t extra) {
    extras.append_whole(out, extra);
  };
  // Captures by reference, so it must not outlive this call; it reads `lines`, `line_extras` and
  // `write_extra`.
  const auto write_line = [&](std::string& out, std::size_t line) {
    lines->append_with(out, line, line_extras[line], write_extra);
  };
  // For 2 tickets, 3 lines and 4 extras the reserve adds 3 * (2 + 3) + 4 + 2 = 21 bytes to the
  // objects' text.
  std::string out;
  // The objects' text, two brackets per ticket and line, a comma per object.
  out.reserve(tickets->text_size() + lines->text_size() + extras.text_size() +
              3 * (tickets->size() + lines->size()) + extras.size() + 2);
  out += '[';
  for (std::size_t t = 0; t < tickets->size(); ++t) {
    if (t > 0) out += ',';
    tickets->append_with(out, t, lines_of.take(tickets->id(t)), write_line);
  }
  out += ']';
  return out;
}

// The names given to bind_route follow the order of the handler's parameters. Both ids are
// strings, so swapping them would still compile, but the update would look for the wrong line.
std::vector<RouteRow> kds_routes() {
  constexpr RouteTier kDevice = RouteTier::device;
  return {
      {"GET", "/api/kds/tickets", kDevice, bind_route(list_kds_tickets)},
      {"POST", "/api/kds/tickets/:id/bump", kDevice, bind_route(bump_kds_ticket, "id")},
      {"PUT", "/api/kds/tickets/:ticket_id/items/:item_id/status", kDevice,
       bind_route(update_kds_item_status, "ticket_id", "item_id")},
  };
}

}  // namespace tavolin::server
