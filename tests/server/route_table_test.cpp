/*
 * Checks how a table of route rows is bound to typed handlers and added to a router. Each row
 * pairs a method and path with a bound function; binding passes path parameters by the names
 * listed in the row, reads a JSON body into a record where the handler takes one, and supplies the
 * state and request on demand. Adding the table checks those names first, so a bad row is reported
 * at start-up and leaves the router empty. The tests then send in-memory requests through the
 * router and compare status and body.
 */
#include "server/route_table.h"

#include "server/server_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

namespace tavolin::server {
namespace {

// A throw-away route module: a body record beside its routes, one row and
// one function per route.
struct NoteBody {
  std::string note;
  // Optional here and in the field list below, so both a missing key and an explicit null can
  // leave it empty.
  std::optional<std::int64_t> copies;
};

// The argument carries just the type, so the field list can be selected for NoteBody without
// building one.
constexpr auto body_fields(std::type_identity<NoteBody>) {
  return body_record<NoteBody>("NoteBody", body_field("note", &NoteBody::note),
                               body_field("copies", &NoteBody::copies, BodyPresence::optional));
}

boost::asio::awaitable<Response> get_part(AppState state, std::string thing, std::string part) {
  co_return Response::json(200, Json{{"thing", thing}, {"part", part}, {"port", state.port}});
}

// Mixes the parameter kinds: shared state instead of a copy, one path parameter, a parsed body and
// the raw request.
boost::asio::awaitable<Response> add_note(SharedState, std::string thing, NoteBody body, Request request) {
  co_return Response::json(201, Json{{"thing", thing},
                                     {"note", body.note},
                                     {"copies", body.copies.value_or(-1)},
                                     {"peer", request.peer_ip}});
}

boost::asio::awaitable<Response> list_things(AppState) { co_return Response::empty(204); }

std::vector<RouteRow> throwaway_routes() {
  return {
      // Parameters bound by name, not by position in the path.
      {"GET", "/api/things/:thingId/parts/:partId", RouteTier::open,
       bind_route(get_part, "thingId", "partId")},
      {"POST", "/api/things/:thingId/notes", RouteTier::open, bind_route(add_note, "thingId")},
      {"GET", "/api/things", RouteTier::open, bind_route(list_things)},
      {"POST", "/api/things/:thingId/close", RouteTier::open, refuse(409, "Close at the till")},
  };
}

// Takes the part before the thing, the reverse of the path, so a binder that went by position
// would swap the two values.
boost::asio::awaitable<Response> swapped_part(AppState, std::string part, std::string thing) {
  co_return Response::json(200, Json{{"thing", thing}, {"part", part}});
}

Response send(const Router& router, std::string method, std::string path, std::string body = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.peer_ip = "192.168.1.7";
  // An empty body also means no Content-Type header, which is what leads to the 415 row in the
  // table below.
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  // Runs the coroutine to its end, so callers get a plain Response.
  return testing::run_async(router.handle(std::move(request)));
}

class RouteBinder : public testing::ServerFixture {
 protected:
  // The schema has to exist before some_state() starts the server state on this database.
  void SetUp() override { run_sql(testing::ui_schema_sql()); }

  SharedState some_state() {
    AppState state = start_or_fail();
    // A fixed port makes the expected JSON predictable. It is set before the state is moved into a
    // const shared object, after which handlers can't change it through this pointer.
    state.port = 5400;
    return std::make_shared<const AppState>(std::move(state));
  }
};

TEST_F(RouteBinder, HandsEachHandlerItsParametersByNameAndItsBody) {
  Router router;
  const auto table = throwaway_routes();
  ASSERT_TRUE(add_routes(router, table, some_state()));
  struct Case {
    std::string method, path, body;
    unsigned status;
    std::string answer;
  };
  // The first row shows %20 decoded before the handler sees it. A body may also be an array in
  // field order: ["hi",null] gives note "hi" and no copies, hence -1. In {"copies":2} the missing
  // field is noticed at the closing brace, the 12th character.
  const Case cases[] = {
      {"GET", "/api/things/t%201/parts/p2", "", 200, R"({"part":"p2","port":5400,"thing":"t 1"})"},
      {"POST", "/api/things/t1/notes", R"({"note":"hi","copies":2})", 201,
       R"({"copies":2,"note":"hi","peer":"192.168.1.7","thing":"t1"})"},
      {"POST", "/api/things/t1/notes", R"(["hi",null])", 201,
       R"({"copies":-1,"note":"hi","peer":"192.168.1.7","thing":"t1"})"},
      // The body reader's refusal is the answer; the handler never runs.
      {"POST", "/api/things/t1/notes", R"({"copies":2})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `note` at line 1 "
       "column 12"},
      {"POST", "/api/things/t1/notes", "{", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"POST", "/api/things/t1/notes", "", 415, "Expected request with `Content-Type: application/json`"},
      {"GET", "/api/things", "", 204, ""},
      {"POST", "/api/things/t1/close", "", 409,
       R"({"error":"Close at the till","message":"Close at the till"})"},
  };
  for (const auto& c : cases) {
    Response answer = send(router, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
}

TEST_F(RouteBinder, NamesFollowTheRowNotThePathOrder) {
  Router router;
  // The first name, partId, feeds the first string argument, so p2 arrives as part although it
  // comes second in the path.
  const std::vector<RouteRow> table = {
      {"GET", "/api/things/:thingId/parts/:partId", RouteTier::open,
       bind_route(swapped_part, "partId", "thingId")},
  };
  ASSERT_TRUE(add_routes(router, table, some_state()));
  EXPECT_EQ(send(router, "GET", "/api/things/t1/parts/p2").body, R"({"part":"p2","thing":"t1"})");
}

TEST_F(RouteBinder, RefusesAMisspelledParameterAtStartUpAndAddsNothing) {
  struct Case {
    std::string path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/api/things/:thingId/parts/:partId", {"thingid", "partId"}},  // letter case
      {"/api/things/:thingId/parts/:partId", {"thingId", "part"}},    // a prefix of a name
      {"/api/things/thingId/parts/:partId", {"thingId", "partId"}},   // a literal, not a parameter
      {"/api/things/:thingIdx/parts/:partId", {"thingId", "partId"}},
  };
  for (const auto& c : cases) {
    Router router;
    std::vector<RouteRow> table = throwaway_routes();
    // The bad row goes last, after rows that are valid, so adding rows one by one would leave the
    // earlier ones in place.
    table.push_back({"GET", c.path, RouteTier::open, bind_route(get_part, c.names[0], c.names[1])});
    auto added = add_routes(router, table, some_state());
    ASSERT_FALSE(added) << c.path;
    EXPECT_NE(added.error().find("route GET " + c.path + " takes `"), std::string::npos) << added.error();
    EXPECT_NE(added.error().find("`, which its path does not hold"), std::string::npos);
    // Not even the good rows before it were added.
    EXPECT_EQ(send(router, "GET", "/api/things").status, 404u) << c.path;
  }
}

}  // namespace
}  // namespace tavolin::server
