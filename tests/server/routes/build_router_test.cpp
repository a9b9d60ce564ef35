/*
 * Sends real HTTP requests to a running server to pin the answers of the full route table. A
 * device is paired first, and its bearer token is then used for the rows that must pass the gate.
 * The table walks through preflight, unknown paths, gated routes without and with a token, and
 * open routes, comparing status, body and headers. Rows are independent, so their order groups
 * them for the reader and does not affect the results.
 */
#include "server/routes/build_router.h"

#include "server/live_server.h"
#include "server/server_fixture.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

using ::tavolin::testing::http_request;

class RouteTable : public testing::ServerFixture {
 protected:
  // Creates the schema before start_or_fail() opens the server on it.
  void SetUp() override { run_sql(testing::ui_schema_sql()); }
};

TEST_F(RouteTable, AnswersOfTheTableAndItsFixedRefusals) {
  testing::LiveServer live(start_or_fail());
  // The token comes from pairing with the live server, so this has to follow its start.
  const std::string bearer = "Bearer " + live.pair("d1");
  const Headers token = {{"Authorization", bearer}};
  // Two header sets differ in Content-Type alone, which separates a 415 from a body that was read
  // and then refused.
  const Headers token_json = {{"Authorization", bearer}, {"Content-Type", "application/json"}};
  const Headers json = {{"Content-Type", "application/json"}};

  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    unsigned status;
    std::string answer;
    std::string allow;  // expected Allow header, when any
  };
  const std::string payment =
      R"({"error":"Complete payment at the till","message":"Complete payment at the till"})";
  const std::string receipt =
      R"({"error":"Issue receipts at the till","message":"Issue receipts at the till"})";
  const std::string ticket =
      R"({"error":"Update the tablet to send saved tabs through the host kitchen configuration",)"
      R"("message":"Update the tablet to send saved tabs through the host kitchen configuration"})";
  // Closing a tab ignores its body: even "not json at all" gets 409. The print routes read JSON
  // first, so "{" gives 400 and a missing content type 415, while well-formed JSON, even null,
  // reaches the fixed 409. Without a token the same "{" gives 401, since the gate runs before the
  // body is read. HEAD /ws is a 405 with no Allow header, unlike DELETE /ws.
  const Case cases[] = {
      // The cross-origin layer answers OPTIONS itself, token or not.
      {"OPTIONS", "/api/tabs/t1/close", {}, "", 200, "", ""},
      {"OPTIONS", "/nowhere", {}, "", 200, "", ""},
      // Unknown paths: 404 without a token check.
      {"GET", "/api/nowhere", {}, "", 404, "", ""},
      {"GET", "/api/tabs/t1/close/", token, "", 404, "", ""},
      {"GET", "/nowhere", {}, "", 404, "", ""},
      // Device routes: the gate first, whatever the method or body.
      {"POST", "/api/tabs/t1/close", {}, "", 401, "", ""},
      {"GET", "/api/tabs/t1/close", {}, "", 401, "", ""},
      {"POST", "/api/print/receipt", json, "{", 401, "", ""},
      {"POST", "/api/tabs/t1/close", {{"Authorization", "bearer x"}}, "", 401, "", ""},
      // Behind the gate.
      {"POST", "/api/tabs/t1/close", token, "", 409, payment, ""},
      {"POST", "/api/tabs/t1/close", token, "not json at all", 409, payment, ""},
      {"POST", "/api/tabs/t1/bills/b1/close", token, "", 409, payment, ""},
      {"GET", "/api/tabs/t1/close", token, "", 405, "", "POST"},
      {"POST", "/api/print/receipt", token_json, R"({"anything":[1,2]})", 409, receipt, ""},
      {"POST", "/api/print/receipt", token_json, "null", 409, receipt, ""},
      {"POST", "/api/print/kitchen-ticket", token_json, "{}", 409, ticket, ""},
      {"POST", "/api/print/kitchen-ticket", token_json, "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1", ""},
      {"POST", "/api/print/receipt", token, "{}", 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"PUT", "/api/print/receipt", token, "", 405, "", "POST"},
      // Open routes.
      {"GET",
       "/discovery/info?scan=1&scan=2",
       {},
       "",
       400,
       "Failed to deserialize query string: duplicate field `scan`",
       ""},
      {"POST", "/", {}, "", 405, "", "GET,HEAD"},
      {"DELETE", "/ws", {}, "", 405, "", "GET,HEAD"},
      {"HEAD", "/ws", {}, "", 405, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = http_request(live.port(), c.method, c.target, c.headers, c.body);
    // Stops the test when no reply came, since the checks below dereference it.
    ASSERT_TRUE(reply) << reply.error();
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(reply->status, c.status) << what;
    // HTTP sends no body for HEAD, so there is nothing to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(reply->body, c.answer) << what;
    }
    // A missing header reads as an empty string, so rows with an empty allow also require that
    // none was sent.
    EXPECT_EQ(reply->header("Allow").value_or(""), c.allow) << what;
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*") << what;
    // Preflight answers carry the allowed methods and headers; other answers carry the exposed
    // headers instead.
    if (c.method == "OPTIONS") {
      EXPECT_EQ(reply->header("Access-Control-Allow-Methods"), "*") << what;
      EXPECT_EQ(reply->header("Access-Control-Allow-Headers"), "*") << what;
    } else {
      EXPECT_EQ(reply->header("Access-Control-Expose-Headers"), "*") << what;
    }
  }

  // HEAD on the page keeps its HTML content type while the body stays empty.
  auto head = http_request(live.port(), "HEAD", "/");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("content-type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace tavolin::server
