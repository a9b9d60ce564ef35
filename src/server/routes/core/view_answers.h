#pragma once
// The answers a route gives with a view of committed state: read on the pool
// without the writer lock, built and written on a database worker thread.
// A route that only reads needs nothing else of the write path.
#include "common/db.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "server/http.h"
#include "server/route_answers.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tavolin::server {

// The view of run_mutation_with_view that tab_view_answer gives: the tab's
// view with `status`, 500 with the loader's text when it cannot be read.
struct TabViewOf {
  std::string tab_id;
  unsigned status = 200;
  Response operator()(Connection& conn) const;
};

// 200 (or `status`) with the JSON that `load(Connection&)` gives
// (std::expected<Json, std::string>, or std::expected<std::string, std::string>
// for a view written as JSON text already), read on the pool without the lock and
// written on the blocking pool; 500 with the loader's text. The change the
// view follows stands either way.
template <class View>
boost::asio::awaitable<Response> view_answer(const AppState& state, View load, unsigned status = 200) {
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

}  // namespace tavolin::server
