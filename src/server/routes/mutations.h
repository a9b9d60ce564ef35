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
// Group commit. Changes that wait for the writer while it is busy are written
// together: one writer takes the lock, takes every change waiting (at most
// kMaxChangesPerCommit, in the order they came) and runs them one after the
// other on one connection in ONE BEGIN IMMEDIATE ... COMMIT, each inside a
// SAVEPOINT of its own. What a caller can rely on is what it would see if the
// changes ran one by one in that order:
//   - each change sees the writes of the changes before it (a replayed
//     operation finds the record an earlier change of the same commit made);
//   - a change that fails is rolled back to its savepoint, alone, and gets
//     its own failure; the others go on (a `lock_only` change keeps what its
//     statements did before the failure, as it would outside a transaction);
//   - a change that leaves a deferred foreign-key violation fails with the
//     text its own COMMIT would have given, alone;
//   - a COMMIT that fails fails every change of that commit with its text,
//     and none of them stays; so does a database error that ends the whole
//     transaction (SQLite rolls back on some I/O and memory errors);
//   - one change on its own runs exactly as described above, without a
//     savepoint.
// The lock is held from before the first change to after the COMMIT, and
// taken again for the next commit, so a writer from outside the runner (the
// interface's own transactions) waiting for it gets it between two commits:
// the lock is handed over first come, first served.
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
#include "common/async_completion.h"
#include "common/async_lock.h"
#include "common/db.h"
#include "common/runtime.h"
#include "server/request_checks.h"
#include "server/http.h"
#include "server/routes/failures.h"
#include "server/state.h"
#include "common/propagate.h"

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

// The most changes written in one commit: it bounds how long the lock is
// held at a time, and so how long a writer from outside the runner waits.
inline constexpr std::size_t kMaxChangesPerCommit = 64;

namespace detail {

template <class R>
struct ChangeValue;
template <class T>
struct ChangeValue<std::expected<T, Failure>> {
  using type = T;
};

// One change waiting for the writer, as the writer sees it. The writer calls
// `apply` under the lock, then exactly one of: `fail`, or (committed)
// `read_view` / `view_unreadable` when `has_view`; then `resume`, once. The
// caller reads the outcome after it resumed.
class QueuedChange {
 public:
  QueuedChange(const AppState& state, MutationPlan plan);
  virtual ~QueuedChange() = default;
  QueuedChange(const QueuedChange&) = delete;
  QueuedChange& operator=(const QueuedChange&) = delete;

  const std::shared_ptr<Pool>& pool() const { return pool_; }
  MutationForm form() const { return plan_.form; }

  // The plan's guard, then the change, on the writer's connection.
  std::expected<void, Failure> apply(Connection& conn);
  virtual bool has_view() const { return false; }
  virtual void read_view(Connection&) {}
  // No connection for the view: `text` is the pool's.
  virtual void view_unreadable(std::string) {}

  void fail(Failure failure) { failure_.emplace(std::move(failure)); }
  void fail(std::exception_ptr error) { error_ = std::move(error); }
  bool failed() const { return failure_.has_value() || error_ != nullptr; }
  // Publishes `plan.announce`, if any.
  void announce();
  // Lets the waiting caller go on, on its own executor; only the first call counts.
  void resume();

  // Called by await_change only, before the change is queued.
  void set_resume(std::move_only_function<void()> resume) { resume_ = std::move(resume); }

 protected:
  // Rethrows what the change or its view threw; the answer of its failure.
  std::optional<Response> failure_answer();

 private:
  virtual std::expected<void, Failure> change(Connection& conn) = 0;

  std::shared_ptr<Pool> pool_;
  MutationPlan plan_;
  std::optional<AppState> announcer_;  // only with plan_.announce
  std::optional<Failure> failure_;
  std::exception_ptr error_;
  std::move_only_function<void()> resume_;
};

// Queues `change` for the writer of `write_lock`; its resume is set.
void submit_change(AsyncMutex* write_lock, std::shared_ptr<QueuedChange> change);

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
    submit_change(write_lock, queued);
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
boost::asio::awaitable<std::expected<
    typename detail::ChangeValue<std::invoke_result_t<F&, Connection&>>::type, Response>>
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
boost::asio::awaitable<std::expected<Response, Response>> run_mutation_with_view(
    const AppState& state, MutationPlan plan, F change, View view) {
  static_assert(std::is_same_v<std::invoke_result_t<F&, Connection&>, std::expected<void, Failure>>,
                "run_mutation_with_view takes a change without a value");
  auto queued = std::make_shared<detail::ViewedChange<F, View>>(state, std::move(plan), std::move(change),
                                                                std::move(view));
  return detail::await_change(state.db_write_lock, std::move(queued));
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
    RETURN_IF_ERROR(view);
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
