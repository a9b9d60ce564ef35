/*
 * Drives the device routes (pairing, renewal, listing, removal) through a router with the token
 * gate set and compares status codes and exact bodies. Most tests hand requests straight to the
 * router under a clock moved by hand; the last one goes through a real server on the loopback
 * address. Pairing changes three things the tests look at: the code in use, the attempt counts
 * kept by peer address, and the list of paired devices. That list is in memory behind a mutex,
 * while the matching database row may be written after the answer, so checks of rows wait for it.
 */
#include "server/routes/devices.h"

#include "common/ids.h"
#include "common/log.h"
#include "server/auth.h"
#include "server/http_server.h"
#include "server/pairing.h"
#include "server/server_fixture.h"
#include "support/async_test.h"
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tavolin::server {
namespace {

using namespace std::chrono;
using ::tavolin::testing::eventually;
using testing::run_async;
using testing::ServerFixture;

constexpr std::string_view kInvalidCode = R"({"error":"Invalid pairing code"})";
// The two raw literals join into one JSON object that carries the same text under both keys.
// Refused codes get the error key alone, so the two kinds of refusal differ in shape as well as in
// status.
constexpr std::string_view kTooMany = R"({"error":"Too many pairing attempts. Try again in a minute.",)"
                                      R"("message":"Too many pairing attempts. Try again in a minute."})";

// Gives each test its own state and router, with helpers to send requests and to look at the list
// and the table behind the answers.
class DeviceRoutes : public ServerFixture {
 protected:
  void SetUp() override {
    run_sql(testing::ui_schema_sql());
    state_ = std::make_shared<const AppState>(start_or_fail());
    ASSERT_TRUE(add_routes(router_, device_routes(), state_));
    // Routes and gate share one state, so a device removed through a route is at once unknown to
    // the gate.
    router_.set_gate(device_token_gate(state_));
  }

  // The default peer matters: calls that name no address count as one client and share its
  // attempts. Tests that need a separate count pass their own peer.
  Response send(std::string method, std::string path, std::optional<std::string> body = {},
                Headers headers = {}, std::string peer = "192.168.1.20") {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers = std::move(headers);
    request.peer_ip = std::move(peer);
    // No body and an empty body are different requests here: the JSON content type is added only
    // when a body is given.
    if (body) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = std::move(*body);
    }
    return run_async(router_.handle(std::move(request)));
  }

  Response with_token(std::string method, std::string path, const std::string& token) {
    return send(std::move(method), std::move(path), {}, {{"Authorization", "Bearer " + token}});
  }

  // Asks with the fixture's clock. A successful pairing uses the code up, so read it again for the
  // next pairing instead of keeping the digits.
  std::string code() { return current_pairing_code(*state_->pairing_code, clock_); }

  // A code that is not the current one.
  std::string wrong_code() { return code() == "123456" ? "654321" : "123456"; }

  // Pairs through POST /api/auto-pair and gives {token, device_id}.
  Json pair(std::string name = "Bar 1") {
    // Uses the default peer, so the call takes part in that address's attempt count. The status is
    // checked with EXPECT because gtest's ASSERT macros return void and cannot stand in a function
    // that returns a value.
    const auto answer = send("POST", "/api/auto-pair", Json{{"code", code()}, {"device_name", name}}.dump());
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return Json::parse(answer.body);
  }

  // Returns a copy made under the lock, so a test can compare it at leisure without holding the
  // mutex that the routes need too.
  std::vector<PairedDevice> listed() {
    std::lock_guard lock(state_->paired_devices->mutex);
    return state_->paired_devices->devices;
  }

  std::vector<std::string> stored_ids() {
    // The id breaks ties between devices paired at the same moment, which is common under a clock
    // that stands still.
    auto rows = connect().query("SELECT id FROM paired_devices ORDER BY paired_at, id");
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> ids;
    // A failed query has been reported by now and gives an empty result, so a caller expecting no
    // rows still fails. A null id shows up as "?".
    if (rows)
      for (const auto& row : *rows) ids.push_back(row.get_text(0).value_or("?"));
    return ids;
  }

  // Made to be polled through eventually() after a pairing, since the row may arrive later than
  // the answer.
  bool stored(const std::string& id) {
    const auto ids = stored_ids();
    return std::ranges::find(ids, id) != ids.end();
  }

  // The const covers the state's own members, not what they point to: tests lock and edit the
  // device list through it.
  std::shared_ptr<const AppState> state_;
  Router router_;
};

// Records of tasks left over from earlier tests may be captured too.
std::optional<LogRecord> find_record(const LogCapture& log, const std::string& prefix) {
  // Matching goes by prefix because the messages end in an error text the tests do not pin.
  // Callers put the device id into the prefix, which keeps records about other devices out.
  for (const auto& record : log.records())
    if (record.message.starts_with(prefix)) return record;
  return std::nullopt;
}

// Verifies at the clock's present time, so a token that has expired by then counts as a failure.
// On failure the error is reported and blank claims come back, so the caller's comparisons run on
// without reading a missing value.
Claims claims_of(const AppState& state, const std::string& token, const Clock& clock) {
  auto claims = verify_device_token(token, state.jwt_secret, clock);
  EXPECT_TRUE(claims) << claims.error();
  return claims.value_or(Claims{"", "", 0, 0});
}

TEST_F(DeviceRoutes, PairingAnswersTokenAndDeviceIdAndUsesTheCodeUp) {
  const auto digits = code();
  const auto answer = send("POST", "/api/pair", R"({"code":")" + digits + R"(","device_name":"Bar 1"})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // Matches the raw text of the whole body, since parsing would hide the order of the keys, extra
  // members and blanks.
  EXPECT_TRUE(std::regex_match(answer.body,
                               std::regex(R"(\{"token":"[A-Za-z0-9_.-]+","device_id":"[0-9a-f-]{36}"\})")))
      << answer.body;

  const auto body = Json::parse(answer.body);
  const auto id = body["device_id"].get<std::string>();
  const auto claims = claims_of(*state_, body["token"].get<std::string>(), clock_);
  EXPECT_EQ(claims.sub, id);
  EXPECT_EQ(claims.name, "Bar 1");

  const auto devices = listed();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, id);
  EXPECT_EQ(devices[0].name, "Bar 1");
  // The clock has not moved since the request, so the time must match exactly.
  EXPECT_EQ(devices[0].paired_at, rfc3339_utc(clock_.system_now()));
  EXPECT_TRUE(eventually([&] { return stored(id); }));

  // Used up: the same digits fail (unless the new draw repeated them).
  if (code() != digits) {
    const auto again = send("POST", "/api/pair", R"({"code":")" + digits + R"(","device_name":"Bar 2"})");
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.body, kInvalidCode);
  }
}

TEST_F(DeviceRoutes, AutoPairNamesTheDeviceTabletWithoutAName) {
  struct Case {
    std::string extra;  // members after "code"
    std::string name;
  };
  // A missing name and a null one both become "Tablet". A string is kept as sent, even when empty
  // or padded with blanks.
  const Case cases[] = {
      {"", "Tablet"},
      {R"(,"device_name":null)", "Tablet"},
      {R"(,"device_name":"")", ""},
      {R"(,"device_name":" Kitchen ")", " Kitchen "},
  };
  for (const auto& c : cases) {
    // The code is read anew in each round because the success before it used the last one up.
    const auto answer = send("POST", "/api/auto-pair", R"({"code":")" + code() + '"' + c.extra + "}");
    ASSERT_EQ(answer.status, 200u) << c.extra << ": " << answer.body;
    const auto token = Json::parse(answer.body)["token"].get<std::string>();
    EXPECT_EQ(claims_of(*state_, token, clock_).name, c.name) << c.extra;
    EXPECT_EQ(listed().back().name, c.name) << c.extra;
  }
}

TEST_F(DeviceRoutes, RefusesWrongAndExpiredCodesWithTheErrorKeyAlone) {
  const auto wrong = send("POST", "/api/pair", R"({"code":")" + wrong_code() + R"(","device_name":"Bar"})");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, kInvalidCode);

  // The digits are read before the clock moves, so they were right once and fail by age alone: one
  // millisecond past 600 seconds.
  const auto digits = code();
  clock_.advance(seconds(600) + milliseconds(1));
  const auto expired = send("POST", "/api/auto-pair", R"({"code":")" + digits + R"("})");
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(expired.body, kInvalidCode);
  {
    std::lock_guard lock(state_->pairing_code->mutex);
    // The clock has stood still since the expired digits were sent, so a creation time equal to
    // now shows that a fresh code was drawn in place of the old one.
    EXPECT_EQ(state_->pairing_code->current.created_at, clock_.steady_now());
  }
  EXPECT_TRUE(listed().empty());
}

TEST_F(DeviceRoutes, SixthAttemptInAMinuteIsRefusedEvenWithTheRightCode) {
  // Bodies the reader refuses use no attempt; the two routes share one count.
  struct Step {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;  // empty: not compared
  };
  const std::string wrong = wrong_code();
  // Broken JSON gives 400, a missing or mistyped code 422, and neither counts. The five wrong
  // codes that follow, spread over both routes, use up the address's attempts, so the last two
  // steps get 429 although they carry the code read when this list was built.
  const std::vector<Step> steps = {
      {"/api/pair", R"({"device_name":"Bar"})", 422, ""},
      {"/api/auto-pair", R"({"code":12})", 422, ""},
      {"/api/auto-pair", R"({"code":)", 400, ""},
      {"/api/pair", R"({"code":")" + wrong + R"(","device_name":"Bar"})", 401, std::string(kInvalidCode)},
      {"/api/auto-pair", R"({"code":")" + wrong + R"("})", 401, std::string(kInvalidCode)},
      {"/api/pair", R"({"code":")" + wrong + R"(","device_name":"Bar"})", 401, std::string(kInvalidCode)},
      {"/api/auto-pair", R"({"code":")" + wrong + R"("})", 401, std::string(kInvalidCode)},
      {"/api/auto-pair", R"({"code":")" + wrong + R"("})", 401, std::string(kInvalidCode)},
      {"/api/auto-pair", R"({"code":")" + code() + R"("})", 429, std::string(kTooMany)},
      {"/api/pair", R"({"code":")" + code() + R"(","device_name":"Bar"})", 429, std::string(kTooMany)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto answer = send("POST", steps[i].path, steps[i].body);
    EXPECT_EQ(answer.status, steps[i].status) << "step " << i << ": " << answer.body;
    if (!steps[i].answer.empty()) {
      EXPECT_EQ(answer.body, steps[i].answer) << "step " << i;
    }
  }
  EXPECT_TRUE(listed().empty());

  // Another address has its own count.
  EXPECT_EQ(send("POST", "/api/auto-pair", R"({"code":")" + wrong + R"("})", {}, "10.0.0.9").status, 401u);
  // The block ends 61 whole seconds after the window's first attempt.
  clock_.advance(seconds(60) + milliseconds(900));
  EXPECT_EQ(send("POST", "/api/auto-pair", R"({"code":")" + code() + R"("})").status, 429u);
  // Brings the time since the first attempt from 60.9 to exactly 61.0 seconds. The refusal at 60.9
  // did not lengthen the block, or the next request would still get 429.
  clock_.advance(milliseconds(100));
  EXPECT_EQ(send("POST", "/api/auto-pair", R"({"code":")" + code() + R"("})").status, 200u);
}

// 500 wrong codes from 100 addresses, each within its own limit: only the
// bound of all addresses together and each address's first are judged.
// While the flood's minute lasts, the code the till shows pairs from an
// address that sent no wrong code, and is refused to the flood's; once the
// minute has passed, it pairs from any.
TEST_F(DeviceRoutes, AFloodOfWrongCodesClosesPairingOnlyToItsAddressesForItsMinute) {
  const std::string shown_before = code();
  std::map<unsigned, int> answers;
  for (int i = 0; i < 500; ++i) {
    // Attempt 7, for example, gives 100007 and, with its first digit replaced, 000007.
    std::string guess = std::to_string(100'000 + i);
    guess[0] = '0';  // six digits that no code has
    const std::string address = "10.0.1." + std::to_string(1 + i / 5);
    ++answers[send("POST", "/api/auto-pair", R"({"code":")" + guess + R"("})", {}, address).status];
    clock_.advance(milliseconds(50));
  }
  // The first four addresses spend the bound; the other 96 are judged once.
  EXPECT_EQ(answers, (std::map<unsigned, int>{{401u, int(kWrongPairingCodesPerWindow) + 96}, {429u, 384}}));
  const std::string shown = code();
  // Only 25 seconds have passed, far less than the 600 a code lasts, so the change comes from the
  // wrong guesses and not from age.
  EXPECT_NE(shown, shown_before);
  const auto refused = send("POST", "/api/auto-pair", R"({"code":")" + shown + R"("})", {}, "10.0.1.1");
  EXPECT_EQ(refused.status, 429u) << refused.body;
  // A refusal by the limit leaves the code alone, even when the right digits were sent. The
  // newcomer below depends on that, as it sends the same digits.
  EXPECT_EQ(code(), shown);
  const auto newcomer = send("POST", "/api/auto-pair", R"({"code":")" + shown + R"("})", {}, "10.0.2.1");
  EXPECT_EQ(newcomer.status, 200u) << newcomer.body;

  // The newcomer has used the shown code up, so the last request reads the code again. It comes
  // from the address refused above, which shows that the block ends with time.
  clock_.advance(seconds(61));
  const auto paired = send("POST", "/api/auto-pair", R"({"code":")" + code() + R"("})", {}, "10.0.1.1");
  EXPECT_EQ(paired.status, 200u) << paired.body;
  EXPECT_EQ(listed().size(), 2u);
}

// Four strangers, each sending its five wrong codes whenever its own window
// opens (inside every limit), keep the bound spent for three minutes; a
// tablet typing the code shown, from a new address every 6 s, pairs each
// time.
TEST_F(DeviceRoutes, FourStrangersKeepingTheBoundSpentLeaveNewTabletsPairing) {
  const auto start = clock_.steady_now();
  int tablets = 0;
  int paired = 0;
  std::map<unsigned, int> strangers;
  // Covers 0 to 180 seconds in steps of 100 ms, both ends included. The strangers come at steps 0,
  // 610 and 1220; the next turn would be 1830, past the end. Each turn brings 4 x 5 judged codes
  // and 4 refusals, so 60 and 12 in all.
  for (int tenth = 0; tenth <= 1800; ++tenth) {
    // Sets the time from the start instead of adding to it, so each step falls on its exact tenth
    // whatever was done in the step before.
    clock_.set_steady(start + milliseconds(100 * tenth));
    // Each stranger's window opens 61 whole seconds after its last one.
    if (tenth % 610 == 0) {
      for (int stranger = 0; stranger < 4; ++stranger)
        for (int i = 0; i < 6; ++i) {
          const std::string from = "10.0.9." + std::to_string(1 + stranger);
          ++strangers[send("POST", "/api/pair", R"({"code":"012345","device_name":"x"})", {}, from).status];
        }
    }
    // Tablets come at steps 30, 90 and so on up to 1770, which makes 30 of them. The first arrives
    // 3 seconds after the strangers have spent the bound, and each has an address with no wrong
    // code to its name.
    if (tenth % 60 == 30) {
      ++tablets;
      const std::string from = "10.0.3." + std::to_string(tablets);
      const auto answer = send("POST", "/api/auto-pair", R"({"code":")" + code() + R"("})", {}, from);
      // Counts successes instead of stopping at the first refusal, so a failure shows how many
      // tablets were shut out.
      if (answer.status == 200u) ++paired;
    }
  }
  EXPECT_EQ(tablets, 30);
  EXPECT_EQ(paired, 30);
  // Three windows, the bound judged in each; the sixth attempt of each is
  // refused by the address's own limit.
  EXPECT_EQ(strangers,
            (std::map<unsigned, int>{{401u, 3 * int(kWrongPairingCodesPerWindow)}, {429u, 3 * 4}}));
}

TEST_F(DeviceRoutes, ASuccessGivesTheClientFiveFreshAttempts) {
  const std::string wrong_body = R"({"code":")" + wrong_code() + R"("})";
  // Four wrong codes leave one attempt, which pair() takes. The clock does not move, so the five
  // 401 answers that follow can come only from the success clearing the count; otherwise the first
  // of them would be the sixth attempt and get 429.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(send("POST", "/api/auto-pair", wrong_body).status, 401u);
  pair();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("POST", "/api/auto-pair", wrong_body).status, 401u);
  EXPECT_EQ(send("POST", "/api/auto-pair", wrong_body).status, 429u);
}

TEST_F(DeviceRoutes, PairingIgnoresAnAuthorizationHeader) {
  // The same header on a gated path would be refused. Pairing has to stay open to it, because a
  // device whose token no longer passes gets a new one here.
  const auto answer = send("POST", "/api/auto-pair", R"({"code":")" + code() + R"("})",
                           {{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(answer.status, 200u) << answer.body;
}

TEST_F(DeviceRoutes, RenewalKeepsSubAndNameWithFreshTimes) {
  const auto paired = pair("Bar 1");
  const auto old_token = paired["token"].get<std::string>();
  {
    // Renewal keeps the token's name, not the one now in the list.
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices.edit([](std::vector<PairedDevice>& d) { d.back().name = "Renamed"; });
  }
  // Sixteen days on, the old token still verifies, as the claims read below need, and the new
  // issue time is clearly later than the old one.
  clock_.advance(hours(24 * 16));

  const auto answer = with_token("POST", "/api/auth/renew", old_token);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto body = Json::parse(answer.body);
  // Renewal answers the token alone; unlike pairing, it sends no device_id.
  ASSERT_EQ(body.size(), 1u) << answer.body;
  const auto old_claims = claims_of(*state_, old_token, clock_);
  const auto new_claims = claims_of(*state_, body["token"].get<std::string>(), clock_);
  EXPECT_EQ(new_claims.sub, old_claims.sub);
  EXPECT_EQ(new_claims.name, "Bar 1");
  // Both times count from the moment of renewal: the new expiry is a full lifetime from now, not
  // the old expiry moved on.
  EXPECT_EQ(new_claims.iat, unix_seconds(clock_.system_now()));
  EXPECT_GT(new_claims.iat, old_claims.iat);
  EXPECT_EQ(new_claims.exp, new_claims.iat + DEVICE_TOKEN_LIFETIME.count());

  // The presented token is not revoked.
  EXPECT_EQ(with_token("GET", "/api/devices", old_token).status, 200u);
}

TEST_F(DeviceRoutes, RenewalRefusesWhatTheGateRefuses) {
  const auto token = pair()["token"].get<std::string>();
  struct Case {
    std::string what;
    std::string header;
  };
  // The gate wants the exact scheme, one blank and then the token. The first two cases carry a
  // valid token, so only the form of the header can be the cause of the refusal.
  const Case cases[] = {
      {"lower-case scheme", "bearer " + token},
      {"two blanks", "Bearer  " + token},
      {"scheme alone", "Bearer "},
  };
  for (const auto& c : cases) {
    const auto answer = send("POST", "/api/auth/renew", {}, {{"Authorization", c.header}});
    EXPECT_EQ(answer.status, 401u) << c.what;
    EXPECT_EQ(answer.body, "") << c.what;
  }
  EXPECT_EQ(send("POST", "/api/auth/renew").status, 401u);

  // Goes 61 seconds beyond the lifetime, so the test says nothing about the moments just after
  // expiry.
  clock_.advance(DEVICE_TOKEN_LIFETIME + seconds(61));
  const auto expired = with_token("POST", "/api/auth/renew", token);
  EXPECT_EQ(expired.status, 401u);
  // The gate refuses with an empty body, unlike the routes, whose refusals carry JSON.
  EXPECT_EQ(expired.body, "");
}

// The list is changed in place here, as the till's own commands and the
// pairing task do, and read on one thread, so that an answer kept from an
// earlier listing would show.
TEST_F(DeviceRoutes, TheListingShowsEveryChangeOfTheList) {
  // The token is issued directly, with no pairing, so the test alone decides what the list holds.
  // Its id is "keep", and each case below leaves a device of that id in the list; without it the
  // gate would refuse the listing.
  const std::string token = issue_device_token("keep", "Bar", state_->jwt_secret, clock_);
  // The lock ends with this call, so it is free again before the listing is requested on the same
  // thread.
  auto change = [&](auto edit) {
    std::lock_guard lock(state_->paired_devices->mutex);
    state_->paired_devices->devices.edit(edit);
  };
  auto listing = [&] {
    Request request;
    request.method = "GET";
    request.path = "/api/devices";
    request.headers = {{"Authorization", "Bearer " + token}};
    const Response answer = ::tavolin::testing::run_sync(router_.handle(std::move(request)));
    EXPECT_EQ(answer.status, 200u);
    return answer.body;
  };
  using Devices = std::vector<PairedDevice>;
  struct Case {
    std::function<void(Devices&)> edit;
    std::string body;
  };
  // The cases build on one another and must stay in this order: the swap needs the device added
  // before it, and the last case erases "more" because the swap has put it first. Renaming "Bar"
  // to "Pub" changes neither the number of devices nor the length of the name, so only the content
  // tells the lists apart.
  const Case cases[] = {
      {[](Devices& d) {
         d = {{"keep", "Bar", "t1"}};
       },
       R"([{"id":"keep","name":"Bar","paired_at":"t1"}])"},
      {[](Devices& d) { d[0].name = "Pub"; },  // same length, same place
       R"([{"id":"keep","name":"Pub","paired_at":"t1"}])"},
      {[](Devices& d) { d[0].paired_at = "t2"; }, R"([{"id":"keep","name":"Pub","paired_at":"t2"}])"},
      {[](Devices& d) {
         d.push_back({"more", "Kitchen", "t3"});
       },
       R"([{"id":"keep","name":"Pub","paired_at":"t2"},{"id":"more","name":"Kitchen","paired_at":"t3"}])"},
      {[](Devices& d) { std::swap(d[0], d[1]); },
       R"([{"id":"more","name":"Kitchen","paired_at":"t3"},{"id":"keep","name":"Pub","paired_at":"t2"}])"},
      {[](Devices& d) { d.erase(d.begin()); }, R"([{"id":"keep","name":"Pub","paired_at":"t2"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    change(c.edit);
    // Asked twice on purpose: the first answer must show the change, and the second must be the
    // same when nothing has changed in between.
    EXPECT_EQ(listing(), c.body);
    EXPECT_EQ(listing(), c.body);
  }
}

TEST_F(DeviceRoutes, ListsDevicesInPairingOrder) {
  const auto first = pair("Bar 1");
  const auto token = first["token"].get<std::string>();
  const auto only_one = with_token("GET", "/api/devices", token);
  ASSERT_EQ(only_one.status, 200u);
  EXPECT_EQ(only_one.header("content-type"), "application/json");
  // Compares the raw text, which pins the order of the keys too. The clock has stood still since
  // the pairing, so the time can be worked out here.
  EXPECT_EQ(only_one.body, R"([{"id":")" + first["device_id"].get<std::string>() +
                               R"(","name":"Bar 1","paired_at":")" + rfc3339_utc(clock_.system_now()) +
                               R"("}])");

  // Moves time on so that the second device gets a pairing time of its own.
  clock_.advance(milliseconds(1500));
  const auto second = pair("Kitchen");
  const auto both = Json::parse(with_token("GET", "/api/devices", token).body);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["id"], first["device_id"]);
  EXPECT_EQ(both[1]["id"], second["device_id"]);
  EXPECT_EQ(both[1]["paired_at"], rfc3339_utc(clock_.system_now()));

  // Without a token the list is not shown; an unknown path is not gated.
  EXPECT_EQ(send("GET", "/api/devices").status, 401u);
  EXPECT_EQ(send("GET", "/api/devices/").status, 404u);
  // A path served by the gate refuses a method it lacks only after the token.
  EXPECT_EQ(send("PUT", "/api/devices").status, 401u);
  EXPECT_EQ(with_token("PUT", "/api/devices", token).status, 405u);
}

TEST_F(DeviceRoutes, ListIsEmptyWithoutDevices) {
  // No device can pass the gate while none is paired: ask the route itself.
  Router ungated;
  ASSERT_TRUE(add_routes(ungated, device_routes(), state_));
  Request request;
  request.method = "GET";
  request.path = "/api/devices";
  const auto answer = run_async(ungated.handle(std::move(request)));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "[]");
}

TEST_F(DeviceRoutes, RemovingADeviceDropsRowAndListEntry) {
  const auto bar = pair("Bar");
  const auto kitchen = pair("Kitchen");
  const auto bar_id = bar["device_id"].get<std::string>();
  const auto kitchen_id = kitchen["device_id"].get<std::string>();
  const auto token = bar["token"].get<std::string>();
  // Waits for both rows first. Otherwise the table could be empty at the end merely because the
  // rows had not been written yet.
  ASSERT_TRUE(eventually([&] { return stored(bar_id) && stored(kitchen_id); }));

  struct Step {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The order matters, since each step meets the list the earlier ones left. Bar's token removes
  // Kitchen, a repeat and an unknown id give 404, and then Bar removes itself. The last request is
  // stopped by the gate with 401 before the route can answer 404.
  const Step steps[] = {
      // Any paired device may remove another one.
      {"/api/devices/" + kitchen_id, 204, ""},
      {"/api/devices/" + kitchen_id, 404, R"({"error":"Device not found"})"},
      {"/api/devices/never-paired", 404, R"({"error":"Device not found"})"},
      {"/api/devices/" + bar_id, 204, ""},
      // Removed itself: its token no longer passes.
      {"/api/devices/" + bar_id, 401, ""},
  };
  for (const auto& step : steps) {
    const auto answer = with_token("DELETE", step.target, token);
    EXPECT_EQ(answer.status, step.status) << step.target;
    EXPECT_EQ(answer.body, step.body) << step.target;
  }
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(stored_ids().empty());
}

TEST_F(DeviceRoutes, AFailedRemovalIsLoggedAndAnswered500) {
  const auto paired = pair();
  const auto id = paired["device_id"].get<std::string>();
  // The row must be in place before the table goes, or the task storing it could fail as well and
  // log an error of its own.
  ASSERT_TRUE(eventually([&] { return stored(id); }));
  run_sql("DROP TABLE paired_devices");

  // Starts after the table is dropped and before the request, so the record of the failed removal
  // falls inside the capture.
  LogCapture log;
  const auto answer = with_token("DELETE", "/api/devices/" + id, paired["token"].get<std::string>());
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, R"({"error":"Could not remove device"})");
  const auto record = find_record(log, "Failed to remove paired device " + id + ": ");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, LogLevel::error);
  EXPECT_EQ(record->target, "tavolin_epos_lib::server::auth");
  // When the row cannot be deleted the entry in memory stays too, so the device remains paired and
  // the removal can be tried again.
  EXPECT_EQ(listed().size(), 1u);  // nothing changed
}

TEST_F(DeviceRoutes, StoringSkipsADeviceRemovedMeanwhileAndLogsAFailure) {
  const PairedDevice listed_device{"d-listed", "Bar", "2026-01-01T00:00:00+00:00"};
  const PairedDevice removed_device{"d-removed", "Door", "2026-01-01T00:00:00+00:00"};
  {
    std::lock_guard lock(state_->paired_devices->mutex);
    // Only this device enters the list in memory. The other one stands for a device removed
    // between its pairing and the writing of its row.
    state_->paired_devices->devices.push_back(listed_device);
  }
  // Runs the storing step directly and waits for it, so the table can be read right after without
  // polling. The unlisted device leaves no row; writing one would bring a removed device back into
  // the table.
  run_async(
      persist_paired_device(state_->pool, state_->db_write_lock, state_->paired_devices, removed_device));
  run_async(
      persist_paired_device(state_->pool, state_->db_write_lock, state_->paired_devices, listed_device));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"d-listed"});

  run_sql("DROP TABLE paired_devices");
  LogCapture log;
  // The device is still listed, so the write is attempted and fails on the dropped table. The log
  // record is where the test sees that failure, as the call hands it no result to check.
  run_async(
      persist_paired_device(state_->pool, state_->db_write_lock, state_->paired_devices, listed_device));
  const auto record = find_record(log, "Failed to store paired device d-listed: ");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, LogLevel::error);
  EXPECT_EQ(record->target, "tavolin_epos_lib::server::auth");
}

// The whole road once through a real server on the loopback address.
TEST_F(DeviceRoutes, PairsAndListsOverHttp) {
  HttpServer server(runtime().executor());
  // Port 0 lets the system choose a free port, so the real one can be read only after binding.
  ASSERT_TRUE(server.bind(0, "127.0.0.1"));
  const auto port = server.local_port().value();
  // Serving runs beside the test, and the future tells when it has ended. It uses the local server
  // and the fixture's router, so both must outlive it.
  auto served = boost::asio::co_spawn(runtime().executor(), server.serve(router_), boost::asio::use_future);

  const auto paired =
      ::tavolin::testing::http_request(port, "POST", "/api/auto-pair", {{"Content-Type", "application/json"}},
                                       R"({"code":")" + code() + R"(","device_name":"Bar"})");
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(paired->status, 200u) << paired->body;
  {
    std::lock_guard lock(state_->pairing_limiter->mutex);
    EXPECT_TRUE(state_->pairing_limiter->entries.empty());  // cleared after the success
  }
  const auto token = Json::parse(paired->body)["token"].get<std::string>();

  const auto devices =
      ::tavolin::testing::http_request(port, "GET", "/api/devices", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(devices->status, 200u);
  EXPECT_EQ(Json::parse(devices->body).size(), 1u);

  const auto wrong =
      ::tavolin::testing::http_request(port, "POST", "/api/auto-pair", {{"Content-Type", "application/json"}},
                                       R"({"code":")" + wrong_code() + R"("})");
  ASSERT_TRUE(wrong) << wrong.error();
  {
    // The limiter goes by the peer's address taken from the connection, so over loopback the wrong
    // code is counted under 127.0.0.1.
    std::lock_guard lock(state_->pairing_limiter->mutex);
    EXPECT_TRUE(state_->pairing_limiter->entries.contains("127.0.0.1"));
  }

  // Stopping must make serve() return. The wait is bounded, so a server that hangs fails the test
  // instead of blocking it.
  server.stop();
  EXPECT_EQ(served.wait_for(seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tavolin::server
