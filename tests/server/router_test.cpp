/*
 * Drives the router with in-memory requests and checks the order of its decisions: OPTIONS first,
 * then path match, gate, method check, parameter decoding and finally the handler. The handlers
 * echo their name and parameters, which reveals the route chosen. A gate returns nothing to let a
 * request through, or a response that ends it. That order decides which error a client sees when a
 * request is wrong in several ways, so moving a step changes the answers expected here.
 */
#include "server/router.h"

#include "support/async_test.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavolin::server {
namespace {

using tavolin::testing::run_sync;

// Each handler answers with its own name and the parameters it received, so
// a table can tell which route ran.
Handler named(std::string name) {
  // The coroutine reads name through the closure and not from its own frame, so the stored handler
  // must stay alive until the coroutine finishes.
  return [name](Request request) -> boost::asio::awaitable<Response> {
    std::string body = name;
    // The expected bodies put billId before tabId although the path has them the other way round:
    // the parameters come out in key order.
    for (const auto& [key, value] : request.params) body += " " + key + "=" + value;
    Response answer = Response::text(200, body);
    // Repeats the name in a header so that a HEAD answer, which has no body, can still be traced
    // to its route.
    answer.set_header("X-Route", name);
    co_return answer;
  };
}

// A gate that lets through only requests carrying "Authorization: good".
Gate token_gate() {
  return [](const Request& request) -> boost::asio::awaitable<std::optional<Response>> {
    // An empty optional means "go on"; a missing header or another value falls through to the 401.
    if (request.header("Authorization") == "good") co_return std::nullopt;
    co_return Response::empty(401);
  };
}

// The shape of the real table: open routes beside gated ones, one pattern
// with several methods, literals next to parameters registered in both orders.
Router sample_router() {
  Router router;
  router.set_gate(token_gate());
  const auto device = RouteTier::device;
  router.add("GET", "/api/tabs", named("list_open_tabs"), device);
  router.add("POST", "/api/tabs", named("create_tab"), device);
  router.add("GET", "/api/tabs/:id", named("get_tab"), device);
  router.add("DELETE", "/api/tabs/:id", named("delete_tab"), device);
  // Here the parameter is registered before the literal "batch", while for tables below the
  // parameter also comes first but under different methods.
  router.add("PUT", "/api/tabs/:id/items/:itemId", named("update_tab_item"), device);
  router.add("POST", "/api/tabs/:id/items/batch", named("add_tab_items"), device);
  router.add("POST", "/api/tabs/:tabId/bills/:billId/close", named("close_order"), device);
  router.add("POST", "/api/tabs/:tabId/bills/merge", named("merge_bills"), device);
  router.add("PUT", "/api/tabs/:tabId/bills/:billId", named("rename_bill"), device);
  router.add("PUT", "/api/tables/:tableId", named("set_table"), device);
  router.add("GET", "/api/tables/summary", named("list_tables"), device);
  // No tier is given from here on, and these routes answer without a token.
  router.add("POST", "/api/pair", named("pair_device"));
  router.add("GET", "/ws", named("ws_handler"));
  router.add("GET", "/", named("pairing_page"));
  return router;
}

struct Case {
  std::string method;
  std::string target;
  bool token;
  unsigned status;
  std::string body;        // for 200: the route's name and parameters
  std::string allow = "";  // expected `Allow` on 405
};

Request make_request(const Case& c) {
  Request request;
  request.method = c.method;
  request.path = c.target;
  // Without the token no header is added, so the gate sees it as missing rather than wrong.
  if (c.token) request.headers.emplace_back("Authorization", "good");
  return request;
}

TEST(Router, AnswersTheTable) {
  const Router router = sample_router();
  // A literal match is final: PUT .../items/batch is 405 with Allow POST, not a fallback to
  // :itemId with the value "batch". Conversely b%61tch is compared undecoded, misses the literal
  // and lands on :itemId, whose sole method is PUT. A trailing slash leaves an empty segment,
  // which :id does not accept. A plus sign stays a plus. GET brings HEAD into Allow, and
  // lower-case "get" counts as another method.
  const Case cases[] = {
      // matching
      {"GET", "/api/tabs", true, 200, "list_open_tabs"},
      {"POST", "/api/tabs", true, 200, "create_tab"},
      {"GET", "/api/tabs/t1", true, 200, "get_tab id=t1"},
      {"GET", "/", false, 200, "pairing_page"},
      {"GET", "/ws", false, 200, "ws_handler"},
      {"POST", "/api/pair", false, 200, "pair_device"},
      // literals beat parameters, whatever the order of registration
      {"POST", "/api/tabs/t1/items/batch", true, 200, "add_tab_items id=t1"},
      {"PUT", "/api/tabs/t1/items/i9", true, 200, "update_tab_item id=t1 itemId=i9"},
      {"PUT", "/api/tabs/t1/items/batch", true, 405, "", "POST"},
      {"POST", "/api/tabs/t1/bills/merge", true, 200, "merge_bills tabId=t1"},
      {"PUT", "/api/tabs/t1/bills/merge", true, 405, "", "POST"},
      {"PUT", "/api/tabs/t1/bills/b2", true, 200, "rename_bill billId=b2 tabId=t1"},
      {"POST", "/api/tabs/t1/bills/b2/close", true, 200, "close_order billId=b2 tabId=t1"},
      {"GET", "/api/tables/summary", true, 200, "list_tables"},
      {"PUT", "/api/tables/summary", true, 405, "", "GET,HEAD"},
      {"PUT", "/api/tables/t4", true, 200, "set_table tableId=t4"},
      // unknown paths: 404 before any gate
      {"GET", "/api/tabs/", true, 404, ""},
      {"GET", "/api/tabs/", false, 404, ""},
      {"GET", "/api/nothing", false, 404, ""},
      {"GET", "/API/tabs", true, 404, ""},
      {"GET", "/api//items", true, 404, ""},
      {"GET", "/api/tabs/t1/items", true, 404, ""},
      {"GET", "", false, 404, ""},
      // the gate comes before the method check
      {"GET", "/api/tabs", false, 401, ""},
      {"PATCH", "/api/tabs", false, 401, ""},
      {"PUT", "/api/tabs/t1/items/batch", false, 401, ""},
      {"PATCH", "/api/tabs", true, 405, "", "GET,HEAD,POST"},
      {"PUT", "/api/tabs/t1", true, 405, "", "GET,HEAD,DELETE"},
      {"get", "/api/tabs", true, 405, "", "GET,HEAD,POST"},
      {"POST", "/ws", false, 405, "", "GET,HEAD"},
      {"DELETE", "/", false, 405, "", "GET,HEAD"},
      // percent-decoded parameters; literals are matched as sent
      {"GET", "/api/tabs/a%20b%2Fc", true, 200, "get_tab id=a b/c"},
      {"GET", "/api/tabs/caf%C3%A9+", true, 200, "get_tab id=café+"},
      {"POST", "/api/tabs/t1/items/b%61tch", true, 405, "", "PUT"},
      {"GET", "/api/tabs/%FF", true, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/api/tabs/%C0%AF", true, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"GET", "/api/tabs/%ED%A0%80", true, 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"PUT", "/api/tabs/ok/bills/%E2%82", true, 400, "Invalid URL: Invalid UTF-8 in `billId`"},
      {"GET", "/api/tabs/%FF", false, 401, ""},
  };
  for (const auto& c : cases) {
    // Adds the request to failures inside the loop, since the assertions alone would not say which
    // row broke.
    SCOPED_TRACE(c.method + " " + c.target);
    const Response answer = run_sync(router.handle(make_request(c)));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // The cross-origin headers are expected on errors too, so they can't be left to the handlers.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.header("Access-Control-Expose-Headers"), "*");
    if (c.status == 405) {
      EXPECT_EQ(answer.header("Allow"), c.allow);
    } else {
      // A stray Allow header on another status would fail the row as well.
      EXPECT_FALSE(answer.header("Allow"));
    }
  }
}

// Compares both methods on one path, since HEAD has to keep the status and headers GET would give.
TEST(Router, HeadRunsGetWithoutBody) {
  const Router router = sample_router();
  const Response get = run_sync(router.handle(make_request({"GET", "/api/tabs", true, 200, ""})));
  const Response head = run_sync(router.handle(make_request({"HEAD", "/api/tabs", true, 200, ""})));
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("X-Route"), "list_open_tabs");
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  // The length still describes the body GET would send: 14 for "list_open_tabs", although HEAD
  // sends none.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));

  // HEAD works through a GET route; this path has just POST, so it is refused and HEAD is not
  // listed.
  const Response no_get = run_sync(router.handle(make_request({"HEAD", "/api/pair", false, 405, ""})));
  EXPECT_EQ(no_get.status, 405u);
  EXPECT_EQ(no_get.header("Allow"), "POST");
}

TEST(Router, OptionsIsAnsweredBeforeRouting) {
  const Router router = sample_router();
  // None of these carries a token, and they include an unknown path and an undecodable parameter;
  // 200 for all five shows that neither matching, the gate nor decoding has run.
  for (const char* path : {"/api/tabs", "/api/nothing", "/api/tabs/%FF", "/", "/ws/"}) {
    SCOPED_TRACE(path);
    const Response answer = run_sync(router.handle(make_request({"OPTIONS", path, false, 200, ""})));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "*");
    // This header belongs to the real answers, not to the preflight one.
    EXPECT_FALSE(answer.header("Access-Control-Expose-Headers"));
  }
}

TEST(Router, GateSeesTheRequestAndOpenRoutesSkipIt) {
  Router router;
  int gate_calls = 0;
  // The lambda counts through a reference to gate_calls, so the counter must outlive the router's
  // use of the gate.
  router.set_gate([&](const Request& request) -> boost::asio::awaitable<std::optional<Response>> {
    ++gate_calls;
    // The gate gets the path as sent, still with %20, while the handler further down receives the
    // decoded "d 1".
    EXPECT_EQ(request.path, "/api/devices/d%201");
    co_return std::nullopt;
  });
  router.add("DELETE", "/api/devices/:id", named("delete_device"), RouteTier::device);
  router.add("GET", "/discovery/info", named("discovery_info"));

  Request open;
  open.method = "GET";
  open.path = "/discovery/info";
  // The request is passed as a copy and matches an open route, so the counter must still be 0
  // afterwards.
  EXPECT_EQ(run_sync(router.handle(open)).body, "discovery_info");
  EXPECT_EQ(gate_calls, 0);

  Request gated;
  gated.method = "DELETE";
  gated.path = "/api/devices/d%201";
  EXPECT_EQ(run_sync(router.handle(gated)).body, "delete_device id=d 1");
  EXPECT_EQ(gate_calls, 1);
}

}  // namespace
}  // namespace tavolin::server
