/*
 * Checks a whole table of routes before registering any of it, then wraps every handler so that
 * the router can call it with the shared state and the request. Handlers made by refuse and
 * bind_call carry no parameter names, so the path check passes them.
 */
#include "server/route_table.h"

#include "server/route_answers.h"

namespace tavolin::server {
namespace {

bool path_holds(std::string_view path, std::string_view name) {
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // ":id" holds "id" because 3 is 2 + 1 and the part after ':' is equal; ":ident" is too long
    // and a literal "id" too short.
    if (segment.size() == name.size() + 1 && segment.front() == ':' && segment.substr(1) == name) {
      return true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

std::expected<void, std::string> add_routes(Router& router, std::span<const RouteRow> rows,
                                            const SharedState& state) {
  for (const RouteRow& row : rows) {
    for (const std::string& name : row.handler.parameters) {
      if (!path_holds(row.path, name)) {
        return std::unexpected("route " + std::string(row.method) + " " + std::string(row.path) + " takes `" +
                               name + "`, which its path does not hold");
      }
    }
  }
  for (const RouteRow& row : rows) {
    // A plain lambda: the handler's coroutine gets its own copies, never a
    // reference into this closure.
    router.add(
        std::string(row.method), row.path,
        [state, call = row.handler.call](Request request) { return call(state, std::move(request)); },
        row.tier);
  }
  return {};
}

BoundHandler refuse(unsigned status, std::string_view text) {
  // The text is copied into the closure, since the view passed in may be gone when a request
  // arrives.
  return {{}, [status, text = std::string(text)](const SharedState&, Request) {
            return route_detail::answer_now(json_error(status, text));
          }};
}

BoundHandler bind_call(RouteCall call) { return {{}, std::move(call)}; }

}  // namespace tavolin::server
