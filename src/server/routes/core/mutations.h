#pragma once
// The one way a route changes the venue's data, and the one way it answers
// with a view afterwards.
//
// A writing route:
//   1. checks its body without the database (answered before any lock);
//   2. calls `run_mutation(state, plan, change)`, which, in this order:
//        waits (without limit) for its turn with the writer of DB_WRITE_LOCK;
//        then, on a database worker thread and under the lock: a pooled
//        connection, BEGIN IMMEDIATE (not with `MutationForm::lock_only`),
//        the plan's guards, `change(Connection&)`, COMMIT, or a rollback of
//        everything the change did at its first failure; the connection goes
//        back and the lock is freed.
//      It answers the change's value, or the finished answer of the first
//      failure (`failure_response` under `plan.policy`), which the route
//      returns unchanged. Nothing of a failed change stays in epos.db, and
//      the lock is free when it returns, whatever happened (exceptions too).
//   3. publishes its event (`publish_pos_event`) after the commit: itself, or
//      through `plan.announce`, which the runner publishes in commit order;
//   4. answers, often with `view_answer`/`tab_view_answer`: the view is read
//      afresh outside the lock, built and written on a database worker
//      thread.
//
//   MutationPlan plan{Guard::tab_open(tab_id)};
//   auto change = [tab_id](Connection& conn) -> std::expected<void, Failure> {
//     auto done = conn.execute(kSql, {tab_id});
//     if (!done) return failed(std::move(done.error()));
//     return {};
//   };
//   auto changed = co_await run_mutation(state, std::move(plan), std::move(change));
//   if (!changed) co_return std::move(changed.error());
//   publish_pos_event(state, TabUpdated{tab_id});
//   co_return co_await tab_view_answer(state, tab_id);
//
// Name the plan and the change as variables and move them in, as everywhere
// a co_await takes an argument that owns memory (g++ 12 destroys such
// temporaries of a co_await expression wrongly).
//
// Changes that wait for the writer while it is busy are written together in
// one commit (see server/write_queue.h for what a caller can rely on then).
//
// A write of rows the change answers for (a new row, or rows its guards have
// just found) runs through Connection::execute_one or execute_exactly: a
// trigger that skips it without an error (RAISE(IGNORE)) then fails the change
// as a failed write does, and nothing of it stays.
//
// Failures of the transaction itself (no connection, BEGIN, COMMIT) are
// database failures under the route's policy. The guards' database failures
// are answered `FailurePolicy::mapped` (`TabCheck::committed`: verbatim)
// whatever the route's policy.
#include "common/async_completion.h"
#include "common/async_lock.h"
#include "common/db.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "server/http.h"
#include "server/route_answers.h"
#include "server/routes/core/failures.h"
#include "server/routes/core/view_answers.h"
#include "server/state.h"
#include "server/write_queue.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavolin::server {

// How the guard checks the tab.
enum class TabCheck {
  none,
  // ensure_tab_open: 404 "Not found: tab"; 409 "Conflict: this tab has been
  // closed on another device" unless the status is exactly "Open".
  open,
  // The texts of require_open_tab: 404 "Not found"; 409 "This tab has been
  // closed on another device."; a database failure 500 with its text.
  committed,
};

// The checks a change runs behind, in this order: the tab, the bill, each
// item. A failed check ends the mutation with its refusal.
struct Guard {
  TabCheck tab = TabCheck::none;
  std::string tab_id;
  std::optional<std::string> bill_id;  // ensure_bill_open on the tab
  std::vector<std::string> item_ids;   // ensure_item_editable on the tab, each in order

  static Guard tab_open(std::string tab_id) { return {TabCheck::open, std::move(tab_id), {}, {}}; }
};

struct MutationPlan {
  Guard guard;
  MutationForm form = MutationForm::transaction;
  FailurePolicy policy = FailurePolicy::mapped;
  // When set, every database failure is answered by it instead of `policy`.
  std::optional<OwnFailureText> own_failure = std::nullopt;
  // When set, the runner publishes it (publish_pos_event) once the change is
  // committed and the lock is free: in commit order among all changes of the
  // runner that announce this way, before the caller resumes and before any
  // view is read. A change that fails announces nothing.
  std::optional<PosEvent> announce = std::nullopt;
};

// The checks on a connection the caller runs on, each giving a refusal as
// described at Guard, or a database failure (mapped).
// ensure_bill_open: 404 "Not found: bill on this tab"; 409 "Conflict: this
// bill is already paid" unless the bill is on the tab and its status is
// exactly "Open".
// ensure_item_editable: the kitchen first, 409 "Conflict: kitchen delivery
// is in progress; wait before editing items" while the tab's kitchen request
// is 'Processing' (whatever the item); then 404 "Not found: item on this
// tab" unless it is a live item of the tab; then the item's bill, if any,
// through ensure_bill_open.
std::expected<void, Failure> ensure_tab_open(Connection& conn, std::string_view tab_id);
// ensure_tab_open's refusals for the tab's row as the caller read it (its
// status first), none when there is no such tab: for a change that reads the
// tab's row for more than its status, in place of the guard.
std::expected<void, Failure> tab_open_answer(const std::optional<Row>& tab);
std::expected<void, Failure> ensure_bill_open(Connection& conn, std::string_view tab_id,
                                              std::string_view bill_id);
std::expected<void, Failure> ensure_item_editable(Connection& conn, std::string_view tab_id,
                                                  std::string_view item_id);
// All of `guard`.
std::expected<void, Failure> check_guard(Connection& conn, const Guard& guard);

namespace detail {

template <class R>
struct ChangeValue;
template <class T>
struct ChangeValue<std::expected<T, Failure>> {
  using type = T;
};

// One change of a route waiting for the writer: the plan's guard and the
// change, and the answer to its failure under the plan's policy. The caller
// reads the outcome after it resumed.
class QueuedChange : public QueuedWrite {
 public:
  QueuedChange(const AppState& state, MutationPlan plan);

  // The plan's guard, then the change, on the writer's connection.
  void apply(Connection& conn) final;
  void fail(std::string text) final { fail(Failure::database(std::move(text))); }
  void fail(std::exception_ptr error) final { error_ = std::move(error); }
  void fail(Failure failure) { failure_.emplace(std::move(failure)); }
  bool failed() const final { return failure_.has_value() || error_ != nullptr; }
  // Publishes `plan.announce`, if any.
  void announce() final;

 protected:
  // Rethrows what the change or its view threw; the answer of its failure.
  std::optional<Response> failure_answer();

 private:
  virtual std::expected<void, Failure> change(Connection& conn) = 0;

  MutationPlan plan_;
  std::optional<AppState> announcer_;  // only with plan_.announce
  std::optional<Failure> failure_;
  std::exception_ptr error_;
};

template <class T, class F>
class ValueChange final : public QueuedChange {
 public:
  ValueChange(const AppState& state, MutationPlan plan, F change)
      : QueuedChange(state, std::move(plan)), change_(std::move(change)) {}

  std::expected<T, Response> outcome() {
    if (auto failed = failure_answer()) return std::unexpected(std::move(*failed));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value_);
    }
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::expected<void, Failure> change(Connection& conn) override {
    std::expected<T, Failure> done = change_(conn);
    RETURN_IF_ERROR(done);
    if constexpr (!std::is_void_v<T>) value_.emplace(std::move(*done));
    return {};
  }

  F change_;
  std::optional<Stored> value_;
};

template <class F, class View>
class ViewedChange final : public QueuedChange {
 public:
  ViewedChange(const AppState& state, MutationPlan plan, F change, View view)
      : QueuedChange(state, std::move(plan)), change_(std::move(change)), view_(std::move(view)) {}

  bool has_view() const override { return true; }
  void read_view(Connection& conn) override { answer_.emplace(view_(conn)); }
  void view_unreadable(std::string text) override { answer_.emplace(json_error(500, text)); }

  std::expected<Response, Response> outcome() {
    if (auto failed = failure_answer()) return std::unexpected(std::move(*failed));
    return std::move(*answer_);
  }

 private:
  std::expected<void, Failure> change(Connection& conn) override { return change_(conn); }

  F change_;
  View view_;
  std::optional<Response> answer_;
};

template <class Change>
boost::asio::awaitable<decltype(std::declval<Change&>().outcome())> await_change(
    AsyncMutex* write_lock, std::shared_ptr<Change> change) {
  // Queued from inside the initiation, so that the change cannot resume
  // this coroutine before it is suspended; one frame for the whole wait.
  auto initiation = [write_lock, queued = std::shared_ptr<QueuedChange>(change)](auto handler) {
    queued->set_resume(tavolin::detail::posting_completion<>(std::move(handler)));
    submit_write(write_lock, queued);
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return change->outcome();
}

}  // namespace detail

// Runs `change` (Connection& -> std::expected<T, Failure>) as described at
// the top; its value, or the answer to its failure. Not a coroutine: the plan
// and the change are moved into the queued change before anything waits, so
// the caller's arguments are never touched after a suspension.
template <class F>
boost::asio::awaitable<
    std::expected<typename detail::ChangeValue<std::invoke_result_t<F&, Connection&>>::type, Response>>
run_mutation(const AppState& state, MutationPlan plan, F change) {
  using T = typename detail::ChangeValue<std::invoke_result_t<F&, Connection&>>::type;
  auto queued = std::make_shared<detail::ValueChange<T, F>>(state, std::move(plan), std::move(change));
  return detail::await_change(state.db_write_lock, std::move(queued));
}

// run_mutation of a change without a value, followed by its view: once the
// commit stands and the lock is free (and `plan.announce` is published), the
// answer is made with `view(Connection&)` (a Response; see TabViewOf) on a
// pooled connection, on a database worker thread, with no hop to the caller's
// thread in between: by the first of the writer's workers free to read it (the
// one that wrote it, on the same connection, when nothing waits to be written),
// oldest commit first. A worker reads the views it takes one after the other in
// one read transaction while that transaction, begun after their commits, shows
// them. The value: that answer, or the failure's answer as run_mutation gives
// it. The view may already show changes committed after this one, never fewer
// than its own; a view that fails or throws fails only its own caller.
template <class F, class View>
boost::asio::awaitable<std::expected<Response, Response>> run_mutation_with_view(const AppState& state,
                                                                                 MutationPlan plan, F change,
                                                                                 View view) {
  static_assert(std::is_same_v<std::invoke_result_t<F&, Connection&>, std::expected<void, Failure>>,
                "run_mutation_with_view takes a change without a value");
  auto queued = std::make_shared<detail::ViewedChange<F, View>>(state, std::move(plan), std::move(change),
                                                                std::move(view));
  return detail::await_change(state.db_write_lock, std::move(queued));
}

// A read of committed state on the pool, outside any transaction and without
// the lock, with TabCheck::committed's answers. For a route that refuses a
// closed tab before it waits for the lock.
boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                       std::string tab_id);

// The time a change is stamped with: the state's clock, RFC 3339 UTC.
std::string now_text(const AppState& state);

}  // namespace tavolin::server
