/*
 * Keeps the routes in a tree keyed by path segment and answers requests in two stages. admit walks
 * the tree, runs the gate, picks the method and decodes the parameters, leaving in the Admission
 * either a finished answer or a pointer to the route. run then calls that route's handler and
 * completes its answer, and handle is the two in sequence. The tree, gate and presenter are shared
 * by all requests and only read while handling them.
 */
#include "server/router.h"

#include "common/utf8.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <span>
#include <string_view>
#include <utility>

namespace tavolin::server {
namespace {

struct Route {
  Handler handler;
  RouteTier tier = RouteTier::open;
  std::vector<std::string> parameter_names;  // in path order
};

// Inline room for the segments of any path the table serves, so that
// matching (a miss included) allocates nothing.
using Segments = boost::container::small_vector<std::string_view, 8>;

Segments split_path(std::string_view path) {
  // "/" is one empty segment and "/a/" two ("a", ""), so a trailing slash can
  // never match a pattern written without one.
  Segments segments;
  // A path without a leading '/' gives no segments and so can end only at the root node.
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// A lone ":" has no name to fill and stays a literal.
bool is_parameter(std::string_view segment) { return segment.size() > 1 && segment[0] == ':'; }

// `Allow` lists methods in this order, then any others as registered.
constexpr std::array<std::string_view, 7> kMethodOrder = {"GET",    "HEAD",  "POST",   "PUT",
                                                          "DELETE", "PATCH", "OPTIONS"};

void add_cross_origin(Response& answer, bool preflight) {
  answer.set_header("Access-Control-Allow-Origin", "*");
  if (preflight) {
    answer.set_header("Access-Control-Allow-Methods", "*");
    answer.set_header("Access-Control-Allow-Headers", "*");
  } else {
    answer.set_header("Access-Control-Expose-Headers", "*");
  }
}

}  // namespace

struct Router::Node {
  // std::less<> lets a string_view be looked up without building a std::string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> parameter;
  std::map<std::string, Route, std::less<>> methods;  // non-empty where a pattern ends

  // One device-tier method gates the whole node, so whether the gate runs does not depend on the
  // method asked for.
  bool gated() const {
    for (const auto& [method, route] : methods)
      if (route.tier == RouteTier::device) return true;
    return false;
  }

  std::string allow() const {
    std::vector<std::string_view> names;
    auto served = [&](std::string_view method) {
      return methods.contains(method) || (method == "HEAD" && methods.contains("GET"));
    };
    for (auto method : kMethodOrder)
      if (served(method)) names.push_back(method);
    for (const auto& [method, route] : methods)
      if (std::find(kMethodOrder.begin(), kMethodOrder.end(), method) == kMethodOrder.end())
        names.push_back(method);
    std::string text;
    for (auto name : names) {
      if (!text.empty()) text += ',';
      text += name;
    }
    return text;
  }

  // Literals are tried before the parameter at each position, and a literal
  // branch that fails further down falls back to the parameter.
  const Node* match(std::span<const std::string_view> segments, Segments& values) const {
    if (segments.empty()) return methods.empty() ? nullptr : this;
    const std::string_view segment = segments.front();
    if (auto it = literals.find(segment); it != literals.end())
      if (const Node* found = it->second->match(segments.subspan(1), values)) return found;
    if (parameter && !segment.empty()) {
      // values must hold just the parameters of the branch being tried, so a failed branch takes
      // its own back. With the bill routes, ".../bills/merge/discount" first enters the literal
      // "merge", finds nothing below it, then matches :billId with the value "merge".
      values.push_back(segment);
      if (const Node* found = parameter->match(segments.subspan(1), values)) return found;
      values.pop_back();
    }
    return nullptr;
  }
};

// Defined here, where Node is complete, because unique_ptr<Node> needs the full type to destroy
// one.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string method, std::string_view pattern, Handler handler, RouteTier tier) {
  Node* node = root_.get();
  Route route{std::move(handler), tier, {}};
  for (std::string_view segment : split_path(pattern)) {
    if (is_parameter(segment)) {
      // Names belong to the route, not the node: "/a/:x" for GET and "/a/:y" for POST share a
      // node, and each handler still gets its own name.
      route.parameter_names.emplace_back(segment.substr(1));
      if (!node->parameter) node->parameter = std::make_unique<Node>();
      node = node->parameter.get();
    } else {
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  node->methods.insert_or_assign(std::move(method), std::move(route));
}

void Router::set_gate(Gate gate) { gate_ = std::move(gate); }

void Router::set_presenter(Presenter presenter) { presenter_ = std::move(presenter); }

boost::asio::awaitable<Response> Router::handle(Request request) const {
  Admission admission = co_await admit(request);
  if (admission.answer) co_return std::move(*admission.answer);
  co_return co_await run(std::move(admission), std::move(request));
}

boost::asio::awaitable<Admission> Router::admit(Request& request) const {
  Admission admission;
  // Moves admission out, so it may be called once and only as the coroutine's last step.
  auto settle = [&](Response answer, bool preflight = false) {
    add_cross_origin(answer, preflight);
    admission.answer = std::move(answer);
    return std::move(admission);
  };
  if (request.method == "OPTIONS") co_return settle(Response::empty(200), true);

  Segments values;
  // segments and values are views into request.path, which must stay unchanged until the
  // parameters are decoded below.
  const Segments segments = split_path(request.path);
  const Node* node = root_->match(std::span(segments.data(), segments.size()), values);
  if (!node) co_return settle(Response::empty(404));

  // The gate comes before the method lookup, so a refused request gets the refusal even where its
  // method would give 405. Without a gate, token_accepted stays false.
  if (node->gated() && gate_) {
    if (auto refusal = co_await gate_(request)) co_return settle(std::move(*refusal));
    admission.token_accepted = true;
    if (presenter_) admission.holder = presenter_(request);
  }

  const bool head = request.method == "HEAD";
  auto it = node->methods.find(request.method);
  if (it == node->methods.end() && head) it = node->methods.find("GET");
  if (it == node->methods.end()) {
    Response answer = Response::empty(405);
    answer.set_header("Allow", node->allow());
    co_return settle(std::move(answer));
  }
  const Route& route = it->second;

  // Values and names pair up by position. Decoding follows the split, so "a%2Fb" is one segment
  // and reaches the handler as "a/b".
  for (std::size_t i = 0; i < values.size() && i < route.parameter_names.size(); ++i) {
    std::string value = percent_decode(values[i], false);
    if (!is_utf8(value))
      co_return settle(
          Response::text(400, "Invalid URL: Invalid UTF-8 in `" + route.parameter_names[i] + "`"));
    request.params.insert_or_assign(route.parameter_names[i], std::move(value));
  }
  // Points into a map node, which later additions do not move; the router's table must outlive the
  // Admission.
  admission.route = &route;
  admission.head = head;
  co_return admission;
}

boost::asio::awaitable<Response> Router::run(Admission admission, Request request) const {
  assert(admission.route && !admission.answer);
  const Route& route = *static_cast<const Route*>(admission.route);
  Response answer = co_await route.handler(std::move(request));
  // Taken before the body is cleared, or the length would be 0; one the handler set itself is
  // kept.
  if (admission.head && !answer.header("Content-Length")) {
    // The length GET would have sent, so HEAD stays a faithful preview.
    answer.set_header("Content-Length", std::to_string(answer.body.size()));
  }
  if (admission.head) answer.body.clear();
  add_cross_origin(answer, false);
  co_return answer;
}

}  // namespace tavolin::server
