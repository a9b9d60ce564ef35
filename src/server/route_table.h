#pragma once
// Route tables and the one binder between a table row and its handler.
//
// A route module declares its routes as rows and writes one function per
// route; nothing else of the module knows the router:
//
//   boost::asio::awaitable<Response> get_tab(AppState state, std::string tab_id);
//   boost::asio::awaitable<Response> set_notes(AppState state, std::string tab_id, Json body);
//
//   std::vector<RouteRow> tab_routes() {
//     return {
//         {"GET", "/api/tabs/:id", RouteTier::device, bind_route(get_tab, "id")},
//         {"POST", "/api/tabs/:id/notes", RouteTier::device, bind_route(set_notes, "id")},
//         {"POST", "/api/tabs/:id/close", RouteTier::device,
//          refuse(409, "Complete payment at the till")},
//     };
//   }
//
// and build_router adds the table with `add_routes`.
//
// `bind_route(fn, names...)` reads fn's parameters in order:
//   1. the state: `AppState` (the request's own copy) or
//      `std::shared_ptr<const AppState>` (for work that outlives the request);
//   2. one `std::string` per name given to bind_route: the path parameter of that
//      name, percent-decoded and checked UTF-8 by the router;
//   3. optionally the body: a declared body record (body_reader.h), `Json`
//      or `std::vector<std::string>`, read by read_json_body before fn runs;
//      its refusal is the answer and fn never runs;
//   4. optionally the `Request` itself (peer address, headers, query).
// A mismatch of fn's parameters and the names is a compile-time error; a name
// the row's path does not hold as `:name` makes add_routes fail at start-up.
//
// Handlers are coroutines taking everything by value: the binder hands the
// arguments over and keeps nothing of its own in the coroutine's frame.
#include "server/body_reader.h"
#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavolin::server {

using SharedState = std::shared_ptr<const AppState>;
using RouteCall = std::function<boost::asio::awaitable<Response>(const SharedState&, Request)>;

// A handler with the path parameters it takes, by name, in the order it takes them.
struct BoundHandler {
  std::vector<std::string> parameters;
  RouteCall call;
};

struct RouteRow {
  std::string_view method;  // upper case
  std::string_view path;    // as Router::add takes it
  RouteTier tier;
  BoundHandler handler;
};

// Adds every row to `router` with `state`. Fails, adding nothing, with
// "route {METHOD} {path} takes `{name}`, which its path does not hold" for
// the first row whose handler names a parameter the path lacks.
std::expected<void, std::string> add_routes(Router& router, std::span<const RouteRow> rows,
                                            const SharedState& state);

// The answer json_error(status, text), whatever the request; the row's tier
// still decides whether the gate runs first.
BoundHandler refuse(unsigned status, std::string_view text);

// A handler that needs more than the binder hands over (a setting of the
// router, say): `call` gets the state and the whole request.
BoundHandler bind_call(RouteCall call);

namespace route_detail {

template <class T>
struct IsSharedState : std::is_same<T, SharedState> {};

template <class State>
auto state_argument(const SharedState& state) {
  if constexpr (IsSharedState<State>::value) {
    return SharedState(state);
  } else {
    static_assert(std::is_same_v<State, AppState>,
                  "a handler takes AppState or std::shared_ptr<const AppState> first");
    return AppState(*state);
  }
}

inline boost::asio::awaitable<Response> answer_now(Response answer) { co_return answer; }

template <class T>
inline constexpr bool kIsRequest = std::is_same_v<T, Request>;

}  // namespace route_detail

template <class State, class... Args, class... Names>
requires(std::is_convertible_v<Names, std::string_view>&&...) BoundHandler
    bind_route(boost::asio::awaitable<Response> (*fn)(State, Args...), Names... names) {
  constexpr std::size_t kNamed = sizeof...(Names);
  using ArgTuple = std::tuple<Args...>;
  static_assert(sizeof...(Args) >= kNamed, "more names than the handler has parameters");
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<std::tuple_element_t<I, ArgTuple>, std::string> && ...);
      }(std::make_index_sequence<kNamed>{}),
      "each named path parameter is taken as std::string, right after the state");
  constexpr std::size_t kTail = sizeof...(Args) - kNamed;
  static_assert(kTail <= 2, "after the path parameters: at most a body, then the request");

  BoundHandler bound{{std::string(std::string_view(names))...}, {}};
  std::array<std::string, kNamed> keys{std::string(std::string_view(names))...};
  bound.call = [fn, keys](const SharedState& state, Request request) -> boost::asio::awaitable<Response> {
    auto params = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<std::tuple_element_t<I, ArgTuple>...>(std::move(request.params[keys[I]])...);
    }
    (std::make_index_sequence<kNamed>{});
    auto head =
        std::tuple_cat(std::tuple<State>(route_detail::state_argument<State>(state)), std::move(params));
    if constexpr (kTail == 0) {
      return std::apply(fn, std::move(head));
    } else {
      using First = std::tuple_element_t<kNamed, ArgTuple>;
      if constexpr (kTail == 1 && route_detail::kIsRequest<First>) {
        return std::apply(fn, std::tuple_cat(std::move(head), std::tuple<Request>(std::move(request))));
      } else {
        static_assert(JsonBody<First>, "the parameter after the path parameters is a body or the Request");
        auto body = read_json_body<First>(request);
        if (!body) return route_detail::answer_now(std::move(body.error()));
        if constexpr (kTail == 1) {
          return std::apply(fn, std::tuple_cat(std::move(head), std::tuple<First>(std::move(*body))));
        } else {
          static_assert(route_detail::kIsRequest<std::tuple_element_t<kNamed + 1, ArgTuple>>,
                        "the last parameter, after the body, is the Request");
          return std::apply(fn, std::tuple_cat(std::move(head), std::tuple<First>(std::move(*body)),
                                               std::tuple<Request>(std::move(request))));
        }
      }
    }
  };
  return bound;
}

}  // namespace tavolin::server
