#pragma once
// The one way a route changes the venue's data, and the one way it answers
// with a view afterwards.
//
// A writing route:
//   1. checks its body without the database (answered before any lock);
//   2. calls `run_mutation(state, plan, change)`, which, in this order:
//        takes DB_WRITE_LOCK (waited for without limit), then in ONE job on
//        the blocking pool: takes a pooled connection, runs BEGIN IMMEDIATE
//        (not with `MutationForm::lock_only`), the plan's guards, then
//        `change(Connection&)`, then COMMIT, or ROLLBACK at the first
//        failure; gives the connection back; frees the lock.
//      It answers the change's value, or the finished answer of the first
//      failure (`failure_response` under `plan.policy`), which the route
//      returns unchanged. Nothing of a failed change stays in epos.db, and
//      the lock is free when it returns, whatever happened (exceptions too).
//   3. publishes its event (`publish_pos_event`), after the commit;
//   4. answers, often with `view_answer`/`tab_view_answer`: the view is read
//      afresh outside the lock, built and written on the blocking pool.
//
//   MutationPlan plan{Guard::tab_open(tab_id)};
//   auto change = [tab_id](Connection& conn) -> std::expected<void, Failure> {
//     if (auto done = conn.execute(kSql, {tab_id}); !done)
//       return std::unexpected(Failure::database(std::move(done.error())));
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
// Failures of the transaction itself (no connection, BEGIN, COMMIT) are
// database failures under the route's policy. The guards' database failures
// are answered `FailurePolicy::mapped` (`TabCheck::committed`: verbatim)
// whatever the route's policy.
//
// BEGIN IMMEDIATE rather than a deferred BEGIN: under the writer lock it
// changes nothing for our own writers, and a writer from outside the lock
// (the interface) then makes us wait on the busy timeout at BEGIN instead of
// failing the change at its first write.
#include "common/async_lock.h"
#include "common/db.h"
#include "common/runtime.h"
#include "server/request_checks.h"
#include "server/http.h"
#include "server/routes/failures.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

enum class MutationForm {
  transaction,  // BEGIN IMMEDIATE ... COMMIT
  // The writer lock and one connection, no transaction: each statement
  // commits on its own. For changes of one statement.
  lock_only,
};

struct MutationPlan {
  Guard guard;
  MutationForm form = MutationForm::transaction;
  FailurePolicy policy = FailurePolicy::mapped;
  // When set, every database failure is answered by it instead of `policy`.
  std::optional<OwnFailureText> own_failure = std::nullopt;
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

// The blocking part of run_mutation: connection, BEGIN, guard, change,
// COMMIT, all on the calling thread.
// BEGIN, guard, change, COMMIT on `conn`.
template <class T, class F>
std::expected<T, Failure> run_change_on(Connection& conn, const MutationPlan& plan, F& change) {
  std::optional<Transaction> tx;
  if (plan.form == MutationForm::transaction) {
    auto begun = Transaction::begin(conn);
    if (!begun) return std::unexpected(Failure::database(std::move(begun.error())));
    tx.emplace(std::move(*begun));
  }
  if (auto checked = check_guard(conn, plan.guard); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::expected<T, Failure> done = change(conn);
  if (!done || !tx) return done;  // a failure rolls back as `tx` goes
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(Failure::database(std::move(committed.error())));
  }
  return done;
}

template <class T, class F>
std::expected<T, Failure> run_change(Pool* pool, const MutationPlan& plan, F& change) {
  if (!pool) return std::unexpected(Failure::database(std::string(kPoolNotInitialised)));
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(Failure::database(std::move(conn.error())));
  return run_change_on<T>(**conn, plan, change);
}

}  // namespace detail

namespace detail {

template <class T, class F>
struct MutationJob {
  std::shared_ptr<Pool> pool;
  MutationPlan plan;
  F change;
};

template <class T, class F>
boost::asio::awaitable<std::expected<T, Response>> await_mutation(
    AsyncMutex* write_lock, std::shared_ptr<MutationJob<T, F>> job) {
  AsyncMutexGuard guard = co_await write_lock->lock();
  auto run = [job] { return run_change<T>(job->pool.get(), job->plan, job->change); };
  std::expected<T, Failure> done = co_await run_blocking(std::move(run));
  guard.release();
  if (!done) {
    const MutationPlan& plan = job->plan;
    co_return std::unexpected(plan.own_failure
                                  ? failure_response(std::move(done.error()), *plan.own_failure)
                                  : failure_response(std::move(done.error()), plan.policy));
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Response>{};
  } else {
    co_return std::move(*done);
  }
}

}  // namespace detail

// Runs `change` (Connection& -> std::expected<T, Failure>) as described at
// the top; its value, or the answer to its failure. Not a coroutine: the plan
// and the change are moved into the job before anything waits, so the
// caller's arguments are never touched after a suspension.
template <class F>
boost::asio::awaitable<std::expected<
    typename detail::ChangeValue<std::invoke_result_t<F&, Connection&>>::type, Response>>
run_mutation(const AppState& state, MutationPlan plan, F change) {
  using T = typename detail::ChangeValue<std::invoke_result_t<F&, Connection&>>::type;
  auto job = std::make_shared<detail::MutationJob<T, F>>(
      detail::MutationJob<T, F>{state.pool, std::move(plan), std::move(change)});
  return detail::await_mutation<T, F>(state.db_write_lock, std::move(job));
}

namespace detail {

template <class F, class View>
struct ViewedMutationJob {
  std::shared_ptr<Pool> pool;
  MutationPlan plan;
  F change;
  View view;
  AsyncMutexGuard hold;  // the writer lock, from the lock's hand-over to the commit
};

// The change and its view, on the calling (pool) thread, under the hold.
template <class F, class View>
std::expected<Response, Response> run_viewed_change(ViewedMutationJob<F, View>& job) {
  auto fail = [&](Failure failure) {
    job.hold.release();
    return std::unexpected(failure_response(std::move(failure), job.plan.policy));
  };
  if (!job.pool) return fail(Failure::database(std::string(kPoolNotInitialised)));
  auto conn = job.pool->acquire();
  if (!conn) return fail(Failure::database(std::move(conn.error())));
  auto done = run_change_on<void>(**conn, job.plan, job.change);
  if (!done) return fail(std::move(done.error()));
  // Committed: the next writer may go while this one reads its view.
  job.hold.release();
  return job.view(**conn);
}

// Runs on the blocking pool: the lock is handed over straight to a pool
// thread, which goes on with the change, so no io thread is woken in between
// while the lock is held.
template <class F, class View>
boost::asio::awaitable<std::expected<Response, Response>> viewed_change_on_pool(
    AsyncMutex* write_lock, std::shared_ptr<ViewedMutationJob<F, View>> job) {
  job->hold = co_await write_lock->lock();
  std::expected<Response, Response> done = run_viewed_change(*job);
  job->hold.release();
  co_return done;
}

template <class F, class View>
boost::asio::awaitable<std::expected<Response, Response>> await_viewed_mutation(
    AsyncMutex* write_lock, std::shared_ptr<ViewedMutationJob<F, View>> job) {
  auto on_pool = viewed_change_on_pool<F, View>(write_lock, job);
  std::expected<Response, Response> done = co_await boost::asio::co_spawn(
      runtime().blocking_pool(), std::move(on_pool), boost::asio::use_awaitable);
  job->hold.release();
  co_return done;
}

}  // namespace detail

// run_mutation of a change without a value, followed by its view: one job on
// the blocking pool waits for the writer lock, takes a connection, runs the
// change as run_mutation does, frees the lock once committed and then, on the
// same connection, makes the answer with `view(Connection&)` (a Response; see
// tab_view_of). No other thread is woken between the lock's hand-over, the
// change and its view. The value: that answer, or the failure's answer as
// run_mutation gives it. The caller publishes its event after this returns,
// before answering.
template <class F, class View>
boost::asio::awaitable<std::expected<Response, Response>> run_mutation_with_view(
    const AppState& state, MutationPlan plan, F change, View view) {
  static_assert(std::is_same_v<std::invoke_result_t<F&, Connection&>, std::expected<void, Failure>>,
                "run_mutation_with_view takes a change without a value");
  auto job = std::make_shared<detail::ViewedMutationJob<F, View>>(
      detail::ViewedMutationJob<F, View>{state.pool, std::move(plan), std::move(change), std::move(view), {}});
  return detail::await_viewed_mutation<F, View>(state.db_write_lock, std::move(job));
}

// The view of run_mutation_with_view that tab_view_answer gives: the tab's
// view with `status`, 500 with the loader's text when it cannot be read.
struct TabViewOf {
  std::string tab_id;
  unsigned status = 200;
  Response operator()(Connection& conn) const;
};

// A read of committed state on the pool, outside any transaction and without
// the lock, with TabCheck::committed's answers. For a route that refuses a
// closed tab before it waits for the lock.
boost::asio::awaitable<std::expected<void, Response>> require_open_tab(const AppState& state,
                                                                        std::string tab_id);

// 200 (or `status`) with the JSON that `load(Connection&)` gives
// (std::expected<Json, std::string>, or std::expected<std::string, std::string>
// for a view written as JSON text already), read on the pool without the lock and
// written on the blocking pool; 500 with the loader's text. The change the
// view follows stands either way.
template <class View>
boost::asio::awaitable<Response> view_answer(const AppState& state, View load,
                                             unsigned status = 200) {
  auto answer_of = [load = std::move(load),
                    status](Connection& conn) mutable -> std::expected<Response, std::string> {
    auto view = load(conn);
    if (!view) return std::unexpected(std::move(view.error()));
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*view)>, std::string>) {
      return Response::json_text(status, std::move(*view));  // written straight as text
    } else {
      return Response::json(status, *view);
    }
  };
  auto answer = co_await with_connection(state.pool, std::move(answer_of));
  if (!answer) co_return json_error(500, answer.error());
  co_return std::move(*answer);
}

// view_answer with the tab's view (load_tab_dto).
boost::asio::awaitable<Response> tab_view_answer(const AppState& state, std::string tab_id,
                                                 unsigned status = 200);

// The tab's view (200) after a change that stands: a view that cannot be
// read is answered as a failed change (lan_error_response: logged, 500
// kSaveFailedText) rather than with the loader's text. The view of
// run_mutation_with_view for such a change, and the step of
// committed_tab_view_answer.
struct CommittedTabView {
  std::string tab_id;
  Response operator()(Connection& conn) const;
};

// CommittedTabView read on the pool, for a change already committed and
// announced.
boost::asio::awaitable<Response> committed_tab_view_answer(const AppState& state, std::string tab_id);

// The time a change is stamped with: the state's clock, RFC 3339 UTC.
std::string now_text(const AppState& state);

}  // namespace tavolin::server
