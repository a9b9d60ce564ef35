#pragma once
// The server's route table and the answers it gives by itself.
//
// A request is answered in this order:
//   1. OPTIONS to any path: an empty 200 with the wildcard cross-origin
//      headers; nothing else runs.
//   2. The whole path (still percent-encoded, case-sensitive, no query) is
//      matched against the patterns. A `:name` segment matches one non-empty
//      segment; a literal segment beats a parameter at the same position
//      whatever the registration order; a trailing slash is another path.
//      No match: 404 with an empty body.
//   3. A path served by a device-tier route: the gate runs and its refusal,
//      if any, is the answer.
//   4. The method: not served gives 405 with an empty body and `Allow`
//      naming the served methods (GET brings HEAD). HEAD without a route of
//      its own runs the GET route and drops the body.
//   5. Path parameters are percent-decoded; one that is not UTF-8 gives 400
//      "Invalid URL: Invalid UTF-8 in `{name}`". Then the handler runs.
// Every answer leaves with `Access-Control-Allow-Origin: *`, and all but
// OPTIONS answers with `Access-Control-Expose-Headers: *`.
#include "server/http.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavolin::server {

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// None lets the request through; otherwise the refusal to send.
using Gate = std::function<boost::asio::awaitable<std::optional<Response>>(const Request&)>;
// Who presents a request the gate let through (a paired device's id); empty
// for nobody.
using Presenter = std::function<std::string(const Request&)>;

enum class RouteTier {
  open,    // reached without the gate; the handler does its own checks
  device,  // behind the gate
};

// What the router made of a request from its head alone (method, path,
// query, headers): either the answer, which needs neither the handler nor
// the body, or the route to run once the body has been read.
struct Admission {
  std::optional<Response> answer;
  // The gate ran and let the request through: it carried a good token.
  bool token_accepted = false;
  // With `token_accepted`: the device that presented it, as the presenter
  // names it; empty without a presenter.
  std::string holder;

 private:
  friend class Router;
  const void* route = nullptr;  // a Route of the router's table
  bool head = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `method` (upper case) on `pattern` (absolute,
  // '/'-separated). A path with any device-tier route is gated as a whole.
  // A second route for the same method and pattern replaces the first.
  void add(std::string method, std::string_view pattern, Handler handler, RouteTier tier = RouteTier::open);
  // Consulted for device-tier paths; without one they are let through.
  void set_gate(Gate gate);
  // Names the device behind each request the gate lets through.
  void set_presenter(Presenter presenter);

  // Answers one request as described at the top: `admit`, then `run`.
  // Never throws for input; a handler's exception propagates.
  boost::asio::awaitable<Response> handle(Request request) const;

  // Steps 1 to 5 short of the handler, on the head of `request` only: its
  // body is neither needed nor looked at, so a transport reads a body only
  // for a request that gets this far. Fills the path parameters.
  boost::asio::awaitable<Admission> admit(Request& request) const;
  // The handler of a request `admit` let through, with its body read; gives
  // the answer `handle` would.
  boost::asio::awaitable<Response> run(Admission admission, Request request) const;

 private:
  struct Node;

  std::unique_ptr<Node> root_;
  Gate gate_;
  Presenter presenter_;
};

}  // namespace tavolin::server
