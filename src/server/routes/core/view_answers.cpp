/*
 * Answers with a tab's view, read either on a connection the caller already holds or on one from
 * the pool; a failed read gives the loader's text in one pair and goes through lan_error_response
 * in the other.
 */
#include "server/routes/core/view_answers.h"

#include "server/routes/core/failures.h"
#include "server/routes/core/tab_views.h"

#include <utility>

namespace tavolin::server {

boost::asio::awaitable<Response> tab_view_answer(const AppState& state, std::string tab_id, unsigned status) {
  auto load = [tab_id = std::move(tab_id)](Connection& conn) { return load_tab_view_text(conn, tab_id); };
  co_return co_await view_answer(state, std::move(load), status);
}

// A tab that does not exist is a failed load too: it answers 500 with "Tab not found", not 404.
Response TabViewOf::operator()(Connection& conn) const {
  auto view = load_tab_view_text(conn, tab_id);
  if (!view) return json_error(500, view.error());
  return Response::json_text(status, std::move(*view));
}

Response CommittedTabView::operator()(Connection& conn) const {
  auto view = load_tab_view_text(conn, tab_id);
  if (!view) return lan_error_response(std::move(view.error()));
  return Response::json_text(200, std::move(*view));
}

boost::asio::awaitable<Response> committed_tab_view_answer(const AppState& state, std::string tab_id) {
  auto answer_of = [view = CommittedTabView{std::move(tab_id)}](
                       Connection& conn) -> std::expected<Response, std::string> { return view(conn); };
  auto answer = co_await with_connection(state.pool, std::move(answer_of));
  // CommittedTabView has already turned a failed load into a Response, so an error here comes from
  // with_connection itself.
  if (!answer) co_return lan_error_response(std::move(answer.error()));
  co_return std::move(*answer);
}

}  // namespace tavolin::server
