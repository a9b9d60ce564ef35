// The local server of the real till binary, over HTTP and WebSocket.
#include "common/base64.h"
#include "common/db.h"
#include "platform/desktop/command_bridge.h"
#include "server/pos_event.h"
#include "support/async_test.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;

std::string ui_schema() {
  std::ifstream in(std::filesystem::path(TAVOLIN_SOURCE_DIR) / "ui" / "schema.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A till on a database whose interface tables exist, serving on a port the
// system picks so that tests may run side by side.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto data = TillProcess::data_dir_in(root_.path());
    std::filesystem::create_directories(data.parent_path());
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    {
      auto conn = Connection::open((data / "epos.db").string());
      ASSERT_TRUE(conn) << conn.error();
      auto done = conn->execute_batch(ui_schema());
      ASSERT_TRUE(done) << done.error();
    }
    TillOptions options;
    options.reuse_root = root_.path();
    options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
    configure(options);
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    port_ = lan_port(*till_);
    ASSERT_NE(port_, 0) << till_->stderr_text();
  }

  // For a test class whose till runs differently.
  virtual void configure(TillOptions&) {}

  // A paired device's token through the pairing route, or none while the
  // build has no pairing route.
  std::optional<std::string> pair_device() {
    auto code = till_->call("get_pairing_code");
    EXPECT_TRUE(code) << code.error();
    if (!code) return std::nullopt;
    Json body = {{"code", std::get<Json>(*code)}, {"device_name", "Bar tablet"}};
    auto reply =
        http_request(port_, "POST", "/api/pair", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_TRUE(reply) << reply.error();
    if (!reply || reply->status == 404) return std::nullopt;
    EXPECT_EQ(reply->status, 200u) << reply->body;
    return Json::parse(reply->body).at("token").get<std::string>();
  }

  std::string pairing_code() {
    auto code = till_->call("get_pairing_code");
    EXPECT_TRUE(code) << code.error();
    return code ? std::get<Json>(*code).get<std::string>() : std::string();
  }

  std::expected<HttpReply, std::string> post_json(const std::string& target, const Json& body) {
    return http_request(port_, "POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }

  std::expected<HttpReply, std::string> get_devices(const std::string& authorization) {
    Headers headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return http_request(port_, "GET", "/api/devices", headers);
  }

  Json bridge_devices() {
    auto listed = till_->call("get_paired_devices");
    EXPECT_TRUE(listed) << listed.error();
    return listed ? std::get<Json>(*listed) : Json();
  }

  struct Device {
    std::string id;
    std::string token;
  };

  // A device paired under `name` through POST /api/pair.
  Device pair_named(const std::string& name) {
    auto reply = post_json("/api/pair", {{"code", pairing_code()}, {"device_name", name}});
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200u) << reply->body;
    const Json body = Json::parse(reply->body);
    return {body.value("device_id", ""), body.value("token", "")};
  }

  TempDir root_;
  std::unique_ptr<TillProcess> till_;
  std::uint16_t port_ = 0;
};

TEST_F(LocalServer, DiscoveryAnnouncesAScanningTabletOnce) {
  auto plain = http_request(port_, "GET", "/discovery/info");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 200u);
  EXPECT_EQ(plain->header("Content-Type"), "application/json");
  const Json info = Json::parse(plain->body);
  EXPECT_EQ(info["port"], port_);
  EXPECT_EQ(info["url"], "http://" + info["ip"].get<std::string>() + ":" + std::to_string(port_));
  EXPECT_EQ(plain->body, write_json(info));
  EXPECT_FALSE(till_->next_event(300ms));

  auto scan = http_request(port_, "GET", "/discovery/info?scan=1");
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->body, plain->body);
  auto event = till_->next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "tablet-discovered");
  EXPECT_EQ(event->payload, info);

  // The same address within 30 s: the answer only.
  auto again = http_request(port_, "GET", "/discovery/info?scan");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 200u);
  EXPECT_FALSE(till_->next_event(300ms));
}

TEST_F(LocalServer, ThePairingPageNamesThePortAndCarriesTheCode) {
  auto page = http_request(port_, "GET", "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("Local POS server is running on port " + std::to_string(port_) + "."),
            std::string::npos);
  EXPECT_NE(page->body.find("var code = \"\";"), std::string::npos);

  auto with_code = http_request(port_, "GET", "/?pair=12-34%2056");
  ASSERT_TRUE(with_code) << with_code.error();
  EXPECT_NE(with_code->body.find("var code = \"123456\";"), std::string::npos);
}

TEST_F(LocalServer, RoutesAnswerWithCrossOriginHeaders) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string allow;
  };
  const Case cases[] = {
      {"OPTIONS", "/api/devices", 200, ""},
      {"GET", "/api/nowhere", 404, ""},
      {"POST", "/api/tabs/t1/close", 401, ""},
      {"POST", "/api/print/receipt", 401, ""},
      {"POST", "/discovery/info", 405, "GET,HEAD"},
      {"HEAD", "/discovery/info", 200, ""},
      {"GET", "/ws", 400, ""},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port_, c.method, c.target, {{"Origin", "http://tablet.local"}});
    ASSERT_TRUE(reply) << reply.error();
    const std::string what = c.method + " " + c.target;
    EXPECT_EQ(reply->status, c.status) << what;
    EXPECT_EQ(reply->header("Allow").value_or(""), c.allow) << what;
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*") << what;
    if (c.method != "OPTIONS") {
      EXPECT_EQ(reply->header("Access-Control-Expose-Headers"), "*") << what;
    }
  }
}

TEST_F(LocalServer, FixedRefusalsForAPairedDevice) {
  auto token = pair_device();
  if (!token) GTEST_SKIP() << "this build has no pairing route";
  const Headers headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"/api/tabs/t1/close", "", 409, "Complete payment at the till"},
      {"/api/tabs/t1/bills/b1/close", "", 409, "Complete payment at the till"},
      {"/api/print/receipt", "{}", 409, "Issue receipts at the till"},
      {"/api/print/kitchen-ticket", "[]", 409,
       "Update the tablet to send saved tabs through the host kitchen configuration"},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port_, "POST", c.target, headers, c.body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->body, write_json(Json{{"error", c.text}, {"message", c.text}})) << c.target;
  }
}

TEST_F(LocalServer, BroadcastEventsReachEverySessionInOrder) {
  auto token = pair_device();
  if (!token) GTEST_SKIP() << "this build has no pairing route";
  std::vector<WsClient> sessions;
  for (int i = 0; i < 3; ++i) {
    auto client = WsClient::connect(port_, "/ws?token=" + *token);
    ASSERT_TRUE(client) << client.error();
    sessions.push_back(std::move(*client));
  }
  const std::vector<std::string> events = {
      R"({"type":"TabOpened","data":{"tab_id":"t1"}})",
      R"({"type":"AllocationChanged","data":{"table_id":"x","staff_ids":["s1","s2"]}})",
      R"({"type":"CatalogueUpdated"})",
  };
  for (const auto& event : events) {
    auto sent = till_->call("broadcast_pos_event", Json{{"event", Json::parse(event)}});
    ASSERT_TRUE(sent) << sent.error();
  }
  for (auto& session : sessions) {
    for (const auto& event : events) {
      auto text = session.read_text();
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, event);
    }
  }
}

// The claims of a device token, read without checking its signature.
Json token_claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return Json();
  return Json::parse(std::string(payload->begin(), payload->end()));
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

TEST_F(LocalServer, PairingTakesTheCurrentCodeOnceAndNamesTheDevice) {
  enum class Code { current, previous, wrong };
  struct Case {
    std::string target;
    Code code;
    std::optional<std::string> device_name;
    unsigned status;
    std::string paired_name;
  };
  const Case cases[] = {
      {"/api/pair", Code::current, "Bar tablet", 200, "Bar tablet"},
      {"/api/pair", Code::previous, "Bar tablet", 401, ""},
      {"/api/pair", Code::wrong, "Bar tablet", 401, ""},
      {"/api/auto-pair", Code::wrong, std::nullopt, 401, ""},
      {"/api/auto-pair", Code::current, std::nullopt, 200, "Tablet"},
      {"/api/auto-pair", Code::previous, std::nullopt, 401, ""},
      {"/api/auto-pair", Code::current, "Kitchen display", 200, "Kitchen display"},
      {"/api/pair", Code::current, "", 200, ""},
  };
  const std::string refusal = write_json(Json{{"error", "Invalid pairing code"}});
  std::string previous = "000000";
  std::size_t paired = 0;
  for (const auto& c : cases) {
    const std::string current = pairing_code();
    const std::string code = c.code == Code::current    ? current
                             : c.code == Code::previous ? previous
                                                        : "000000";
    Json body = {{"code", code}};
    if (c.device_name) body["device_name"] = *c.device_name;
    const std::string what = c.target + " " + body.dump();
    auto reply = post_json(c.target, body);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status) << what << " " << reply->body;
    EXPECT_EQ(reply->header("Content-Type"), "application/json") << what;
    if (c.status != 200) {
      EXPECT_EQ(reply->body, refusal) << what;
      EXPECT_EQ(pairing_code(), current) << what;
      EXPECT_EQ(bridge_devices().size(), paired) << what;
      continue;
    }
    const auto answer = OrderedJson::parse(reply->body);
    ASSERT_EQ(answer.size(), 2u) << what;
    EXPECT_EQ(answer.begin().key(), "token") << what;
    EXPECT_EQ(std::next(answer.begin()).key(), "device_id") << what;
    const std::string token = answer.at("token").get<std::string>();
    const std::string id = answer.at("device_id").get<std::string>();
    const Json claims = token_claims(token);
    EXPECT_EQ(claims.value("sub", ""), id) << what;
    EXPECT_EQ(claims.value("name", "?"), c.paired_name) << what;
    EXPECT_NE(pairing_code(), current) << what;
    previous = current;

    const Json devices = bridge_devices();
    ASSERT_EQ(devices.size(), ++paired) << what;
    EXPECT_EQ(devices.back().at("id"), id) << what;
    EXPECT_EQ(devices.back().at("name"), c.paired_name) << what;
    auto listed = get_devices(bearer(token));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->status, 200u) << what;
    EXPECT_EQ(Json::parse(listed->body), devices) << what;
  }
}

TEST_F(LocalServer, TheSixthPairingAttemptFromOneAddressIsRefused) {
  const std::string code = pairing_code();
  const std::string wrong = write_json(Json{{"error", "Invalid pairing code"}});
  const std::string text = "Too many pairing attempts. Try again in a minute.";
  const std::string too_many = write_json(Json{{"error", text}, {"message", text}});
  struct Case {
    std::string target;
    std::string code;
    unsigned status;
    const std::string& body;
  };
  const Case cases[] = {
      {"/api/pair", "000000", 401, wrong},     {"/api/auto-pair", "12345", 401, wrong},
      {"/api/pair", "", 401, wrong},           {"/api/auto-pair", "abcdef", 401, wrong},
      {"/api/pair", "0000000", 401, wrong},    {"/api/pair", code, 429, too_many},
      {"/api/auto-pair", code, 429, too_many},
  };
  for (const auto& c : cases) {
    auto reply = post_json(c.target, {{"code", c.code}, {"device_name", "Bar tablet"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.target << " " << c.code;
    EXPECT_EQ(reply->body, c.body) << c.target << " " << c.code;
  }
  // The refused requests paired nothing and left the code as it was.
  EXPECT_EQ(bridge_devices(), Json::array());
  EXPECT_EQ(pairing_code(), code);
}

// The lines of `text` holding `part`.
std::size_t lines_with(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) ++count;
  return count;
}

// A flood of wrong codes from many addresses, each within its own limit of
// five a minute, has only the bound of all addresses together and each
// address's first code judged; the rest are refused unjudged, and the code
// that the flood guessed at is replaced. One warning tells the venue.
TEST_F(LocalServer, WrongCodesFromAllAddressesAreJudgedOnlyUpToTheBoundAndOnceEach) {
  const std::string wrong = write_json(Json{{"error", "Invalid pairing code"}});
  const std::string text = "Too many pairing attempts. Try again in a minute.";
  const std::string too_many = write_json(Json{{"error", text}, {"message", text}});
  auto attempt = [&](const std::string& source, const std::string& target,
                     const std::string& candidate) -> HttpReply {
    auto connection = HttpConnection::open(port_, source);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return {};
    Json body = {{"code", candidate}, {"device_name", "Intruder"}};
    auto reply = connection->request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : HttpReply{};
  };
  const std::string first = pairing_code();
  std::map<unsigned, int> answers;
  for (int i = 0; i < 500; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i / 5);
    // Six digits that no code has: a code never begins with 0.
    std::string guess = std::to_string(100'000 + i);
    guess[0] = '0';
    const auto reply = attempt(source, i % 2 ? "/api/auto-pair" : "/api/pair", guess);
    ++answers[reply.status];
    EXPECT_EQ(reply.body, reply.status == 401 ? wrong : too_many) << i << " " << source;
  }
  // The first four addresses spend the bound; the other 96 are judged once.
  EXPECT_EQ(answers, (std::map<unsigned, int>{{401u, 20 + 96}, {429u, 384}}));
  const std::string second = pairing_code();
  EXPECT_NE(second, first) << "the code the flood guessed at is gone";
  // While the flood's minute lasts nothing from its addresses is judged, the
  // code shown included, and the code is not used up.
  const auto during = attempt("127.0.1.1", "/api/pair", second);
  EXPECT_EQ(during.status, 429u) << during.body;
  EXPECT_EQ(pairing_code(), second);
  EXPECT_EQ(bridge_devices(), Json::array());
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, "wrong pairing codes within a minute"), 1u) << err.substr(0, 2000);
}

// Four strangers keep the bound of wrong codes spent, each inside its own
// limit; a tablet typing the code shown, from an address that sent no wrong
// code, pairs at once each time.
TEST_F(LocalServer, StrangersSpendingTheBoundLeaveANewTabletPairing) {
  auto attempt = [&](const std::string& source, const std::string& candidate) -> unsigned {
    auto connection = HttpConnection::open(port_, source);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return 0;
    Json body = {{"code", candidate}, {"device_name", "Tablet"}};
    auto reply =
        connection->request("POST", "/api/auto-pair", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->status : 0;
  };
  std::map<unsigned, int> strangers;
  for (int stranger = 0; stranger < 4; ++stranger)
    for (int i = 0; i < 5; ++i) ++strangers[attempt("127.0.4." + std::to_string(1 + stranger), "012345")];
  EXPECT_EQ(strangers, (std::map<unsigned, int>{{401u, 20}}));
  // A fifth stranger's first wrong code is judged; from then on it shares
  // the spent bound, the code shown included.
  EXPECT_EQ(attempt("127.0.4.9", "012345"), 401u);
  int paired = 0;
  for (int tablet = 0; tablet < 10; ++tablet) {
    if (tablet < 4) {
      EXPECT_EQ(attempt("127.0.4.9", pairing_code()), 429u) << tablet;
    }
    if (attempt("127.0.5." + std::to_string(1 + tablet), pairing_code()) == 200u) ++paired;
  }
  EXPECT_EQ(paired, 10);
  EXPECT_EQ(bridge_devices().size(), 10u);
}

// A name whose token would not fit in a request head is refused before
// anything is used up; a long name that fits pairs a device whose token is
// accepted.
TEST_F(LocalServer, ADeviceNameIsRefusedWhenItsTokenCouldNeverBePresented) {
  const std::string too_long = write_json(Json{{"error", "Device name is too long"}});
  struct Case {
    std::string target;
    std::string name;
    unsigned status;
  };
  const Case cases[] = {
      {"/api/pair", std::string(70'000, 'a'), 400},
      {"/api/auto-pair", std::string(70'000, 'a'), 400},
      // Each of these is written as six characters in the token.
      {"/api/pair", std::string(11'000, '\x01'), 400},
      {"/api/pair", std::string(44'000, 'a'), 200},
      {"/api/auto-pair", "Bar tablet", 200},
  };
  std::size_t paired = 0;
  for (const Case& c : cases) {
    const std::string what = c.target + " " + std::to_string(c.name.size());
    const std::string code = pairing_code();
    auto reply = post_json(c.target, {{"code", code}, {"device_name", c.name}});
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->status, c.status) << what << " " << reply->body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(reply->body, too_long) << what;
      EXPECT_EQ(pairing_code(), code) << what;
      EXPECT_EQ(bridge_devices().size(), paired) << what;
      continue;
    }
    ++paired;
    const std::string token = Json::parse(reply->body).at("token").get<std::string>();
    auto listed = get_devices(bearer(token));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->status, 200u) << what;
    auto renewed = http_request(port_, "POST", "/api/auth/renew", {{"Authorization", bearer(token)}});
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->status, 200u) << what;
  }
  // The refusals counted no attempt: five wrong codes are still admitted.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post_json("/api/pair", {{"code", "1"}, {"device_name", "x"}})->status, 401u);
}

TEST_F(LocalServer, RenewalGivesAWorkingTokenAndTheGateRefusesTheRest) {
  const Device device = pair_named("Bar tablet");
  ASSERT_FALSE(device.token.empty());
  auto renewed = http_request(port_, "POST", "/api/auth/renew", {{"Authorization", bearer(device.token)}});
  ASSERT_TRUE(renewed) << renewed.error();
  ASSERT_EQ(renewed->status, 200u) << renewed->body;
  const Json answer = Json::parse(renewed->body);
  ASSERT_EQ(answer.size(), 1u) << renewed->body;
  const std::string token = answer.at("token").get<std::string>();
  EXPECT_EQ(token_claims(token).value("sub", ""), device.id);
  EXPECT_EQ(token_claims(token).value("name", ""), "Bar tablet");
  auto listed = get_devices(bearer(token));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200u);

  std::string flipped = token;
  char& first_of_signature = flipped[flipped.rfind('.') + 1];
  first_of_signature = first_of_signature == 'A' ? 'B' : 'A';
  const std::string refused[] = {
      "",    "Basic x", "Bearer ", "Bearer not-a-token", "Bearer a.b.c", bearer(flipped), "bearer " + token,
      token,
  };
  for (const auto& authorization : refused) {
    for (const std::string target : {"/api/devices", "/api/auth/renew"}) {
      Headers headers;
      if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
      auto reply = http_request(port_, target == "/api/devices" ? "GET" : "POST", target, headers);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 401u) << target << " [" << authorization << "]";
      EXPECT_EQ(reply->body, "") << target << " [" << authorization << "]";
    }
  }
}

TEST_F(LocalServer, DevicesAreListedAndRemovedByRouteOrBridge) {
  std::vector<Device> devices;
  for (const std::string name : {"Bar tablet", "Terrace tablet", "Kitchen display"})
    devices.push_back(pair_named(name));
  auto listed = get_devices(bearer(devices[0].token));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->status, 200u);
  const auto list = OrderedJson::parse(listed->body);
  ASSERT_EQ(list.size(), 3u) << listed->body;
  const char* names[] = {"Bar tablet", "Terrace tablet", "Kitchen display"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> keys;
    for (const auto& item : list[i].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "paired_at"})) << i;
    EXPECT_EQ(list[i].at("id"), devices[i].id) << i;
    EXPECT_EQ(list[i].at("name"), names[i]) << i;
    EXPECT_TRUE(list[i].at("paired_at").get<std::string>().ends_with("+00:00")) << i;
  }
  EXPECT_EQ(bridge_devices(), Json::parse(listed->body));

  // The second through the route, the third through the bridge.
  auto removed = http_request(port_, "DELETE", "/api/devices/" + devices[1].id,
                              {{"Authorization", bearer(devices[0].token)}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->status, 204u);
  EXPECT_EQ(removed->body, "");
  auto by_bridge = till_->call("remove_paired_device", Json{{"deviceId", devices[2].id}});
  ASSERT_TRUE(by_bridge) << by_bridge.error();
  EXPECT_EQ(std::get<Json>(*by_bridge), Json(nullptr));

  for (std::size_t i = 0; i < devices.size(); ++i) {
    auto reply = get_devices(bearer(devices[i].token));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, i == 0 ? 200u : 401u) << i;
  }
  const Json left = Json::array({list[0]});
  EXPECT_EQ(bridge_devices(), left);
  auto after = get_devices(bearer(devices[0].token));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(Json::parse(after->body), left);

  // Removing again finds nothing, by either way.
  auto again = http_request(port_, "DELETE", "/api/devices/" + devices[1].id,
                            {{"Authorization", bearer(devices[0].token)}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 404u);
  EXPECT_EQ(again->body, write_json(Json{{"error", "Device not found"}}));
  auto bridge_again = till_->call("remove_paired_device", Json{{"deviceId", devices[2].id}});
  ASSERT_FALSE(bridge_again);
  EXPECT_NE(bridge_again.error().find("Device not found"), std::string::npos) << bridge_again.error();
}

TEST_F(LocalServer, ARemovedDevicesSessionIsClosedAtTheNextCheck) {
  const Device kept = pair_named("Bar tablet");
  const Device removed = pair_named("Terrace tablet");
  auto kept_session = WsClient::connect(port_, "/ws?token=" + kept.token);
  ASSERT_TRUE(kept_session) << kept_session.error();
  auto removed_session = WsClient::connect(port_, "/ws?token=" + removed.token);
  ASSERT_TRUE(removed_session) << removed_session.error();
  // A second session of the removed device whose client never answers a close.
  auto silent_session = RawWebSocket::open(port_, "/ws?token=" + removed.token);
  ASSERT_TRUE(silent_session) << silent_session.error();

  // Both sessions are running (and past their first check) before the removal.
  const std::string first = R"({"type":"TabOpened","data":{"tab_id":"t1"}})";
  auto opened = till_->call("broadcast_pos_event", Json{{"event", Json::parse(first)}});
  ASSERT_TRUE(opened) << opened.error();
  for (auto* session : {&*kept_session, &*removed_session}) {
    auto text = session->read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, first);
  }
  auto silent_first = silent_session->read_frame();
  ASSERT_TRUE(silent_first) << silent_first.error();
  EXPECT_EQ(silent_first->payload, first);

  auto done = till_->call("remove_paired_device", Json{{"deviceId", removed.id}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(std::get<Json>(*done), Json(nullptr));
  // The sessions check their device every 10 s.
  const auto removed_at = std::chrono::steady_clock::now();
  auto close = removed_session->read_close(12s);
  ASSERT_TRUE(close) << close.error();
  EXPECT_EQ(close->code, 0u);
  EXPECT_EQ(close->reason, "");
  EXPECT_LE(std::chrono::steady_clock::now() - removed_at, 11s);
  // The silent client gets the same bare close frame and then, without
  // answering it, the end of the stream.
  auto silent_close = silent_session->read_frame(12s);
  ASSERT_TRUE(silent_close) << silent_close.error();
  EXPECT_EQ(silent_close->opcode, 8u);
  EXPECT_EQ(silent_close->payload, "");
  auto ended = silent_session->read_end(1s);
  EXPECT_TRUE(ended) << ended.error();

  auto refused = WsClient::connect(port_, "/ws?token=" + removed.token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("status 401")) << refused.error();

  // The other device's session carries on.
  const std::string event = R"({"type":"CatalogueUpdated"})";
  auto sent = till_->call("broadcast_pos_event", Json{{"event", Json::parse(event)}});
  ASSERT_TRUE(sent) << sent.error();
  auto text = kept_session->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, event);
}

// A till that may have only 256 descriptors open, its hard limit too.
class FewDescriptors : public LocalServer {
 protected:
  void configure(TillOptions& options) override { options.open_file_limit = 256; }
};

TEST_F(FewDescriptors, IdleConnectionsLeaveTheBridgeAndTabletsServed) {
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(tablet.token.empty());
  auto session = WsClient::connect(port_, "/ws?token=" + tablet.token);
  ASSERT_TRUE(session) << session.error();

  // More idle connections, without a token or a byte sent, than the till has
  // descriptors.
  std::vector<HttpConnection> idle;
  for (int i = 0; i < 400; ++i) {
    auto connection = HttpConnection::open(port_);
    ASSERT_TRUE(connection) << i << ": " << connection.error();
    idle.push_back(std::move(*connection));
  }
  // The tablet's next request waits behind all of them in the accept queue,
  // so by its answer the till has dealt with every one.
  auto listed = get_devices(bearer(tablet.token));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200u);
  // The oldest idle connection gave its place up.
  EXPECT_TRUE(idle.front().closed_by_peer());

  // The bridge, over a new connection from a new process and over the open one.
  const auto called = till_->run_again({"call", "get_paired_devices"});
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_NE(called.out.find(tablet.id), std::string::npos) << called.out;
  const std::string event = R"({"type":"CatalogueUpdated"})";
  auto sent = till_->call("broadcast_pos_event", Json{{"event", Json::parse(event)}});
  ASSERT_TRUE(sent) << sent.error();
  auto text = session->read_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, event);

  // One record for the whole stretch at the cap, and no accept failed.
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, "connections are open"), 1u) << err.substr(0, 2000);
  EXPECT_EQ(lines_with(err, "Accepting a connection failed"), 0u) << err.substr(0, 2000);
  EXPECT_EQ(lines_with(err, "Command bridge: accept failed"), 0u) << err.substr(0, 2000);
  EXPECT_LT(err.size(), 16u * 1024) << err.substr(0, 2000);
}

// Local clients past their caps (16 bridge clients and 4 page databases of
// 256 descriptors) are refused with the reason, while tablets and the
// clients within the caps are served; once some let go, new ones are served.
TEST_F(FewDescriptors, BridgeClientsAndPageDatabasesPastTheirCapsAreRefusedThenServedAgain) {
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(tablet.token.empty());
  const auto socket = till_->data_dir() / "shell.sock";
  const Json page = {{"window", "main"}, {"url", "tavolin://localhost/index.html"}};

  // More clients than the till has descriptors; the harness holds one place.
  constexpr int kClients = 300;
  constexpr int kKept = 15;
  std::vector<platform::BridgeClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = platform::BridgeClient::connect(socket);
    ASSERT_TRUE(client) << i << ": " << client.error();
    clients.push_back(std::move(*client));
  }
  const std::string refusal =
      platform::error_line(std::nullopt, platform::CommandBridge::too_many_clients_text(16));
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto& client = clients[static_cast<std::size_t>(i)];
    if (i < kKept) {
      ASSERT_TRUE(client.send_line(platform::command_line(Json(i), "get_pairing_code", Json::object())));
      auto line = client.read_line(10s);
      ASSERT_TRUE(line && *line) << (line ? "no answer" : line.error());
      EXPECT_EQ(Json::parse(**line).value("id", -1), i) << **line;
    } else {
      auto line = client.read_line(10s);
      ASSERT_TRUE(line && *line) << (line ? "no answer" : line.error());
      EXPECT_EQ(**line + "\n", refusal);
      auto after = client.read_line(10s);
      EXPECT_FALSE(after) << "still open";
    }
  }
  auto listed = get_devices(bearer(tablet.token));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 200u);

  // The page's databases: epos.db is loaded from the start, three more fit.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "sqlite:extra-" + std::to_string(i) + ".db";
    auto loaded = till_->call_from(page, "plugin:sql|load", {{"db", name}});
    if (i < 3) {
      ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded) << name;
      EXPECT_EQ(loaded.error(), "Too many databases loaded: 4 are; close one and try again");
    }
  }
  ASSERT_TRUE(till_->call_from(page, "plugin:sql|close", {{"db", "sqlite:extra-0.db"}}));
  auto reloaded = till_->call_from(page, "plugin:sql|load", {{"db", "sqlite:extra-5.db"}});
  EXPECT_TRUE(reloaded) << reloaded.error();

  // Those within the cap let go: new clients are served again.
  clients.clear();
  for (int i = 0; i < kKept; ++i) {
    auto client = platform::BridgeClient::connect(socket);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send_line(platform::command_line(Json(i), "get_pairing_code", Json::object())));
    auto line = client->read_line(10s);
    ASSERT_TRUE(line && *line) << i << ": " << (line ? "no answer" : line.error());
    EXPECT_FALSE(Json::parse(**line).contains("error")) << **line;
    clients.push_back(std::move(*client));
  }
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, "clients are connected; refusing more"), 1u) << err.substr(0, 2000);
}

// Strangers that fill every place the till has for connections, each kept
// idle in one of the ways a stranger can, cannot keep a paired tablet out.
TEST_F(FewDescriptors, StrangersFillingThePlacesLeaveTabletsServed) {
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(tablet.token.empty());
  auto kept = HttpConnection::open(port_);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->request("GET", "/api/devices", {{"Authorization", bearer(tablet.token)}}).value().status,
            200u);

  struct Case {
    const char* name;
    // Makes one stranger idle; false when it could not.
    bool (*idle)(HttpConnection&);
  };
  const Case cases[] = {
      {"after an answered discovery",
       [](HttpConnection& c) {
         auto reply = c.request("GET", "/discovery/info");
         return reply && reply->status == 200;
       }},
      {"after a pairing head whose body never comes",
       [](HttpConnection& c) {
         return bool(
             c.write("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
       }},
  };
  // More strangers than the till has places (256 descriptors leave 128).
  constexpr int kStrangers = 160;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpConnection> strangers;
    for (int i = 0; i < kStrangers; ++i) {
      auto connection = HttpConnection::open(port_);
      ASSERT_TRUE(connection) << i << ": " << connection.error();
      ASSERT_TRUE(c.idle(*connection)) << i;
      strangers.push_back(std::move(*connection));
    }
    // A new connection of the tablet's is served, and its kept one too.
    auto listed = get_devices(bearer(tablet.token));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->status, 200u);
    auto again = kept->request("GET", "/api/devices", {{"Authorization", bearer(tablet.token)}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, 200u);
  }
  // The places were full: strangers gave theirs up, and none was refused.
  const std::string err = till_->stderr_text();
  EXPECT_GE(lines_with(err, "new ones take the place of idle ones without a device token"), 1u)
      << err.substr(0, 2000);
  EXPECT_EQ(lines_with(err, "new ones are closed at once"), 0u) << err.substr(0, 2000);
}

// One device opening far more event sessions than the till has places (a
// tablet app that opens one on every resume, or a lost tablet) keeps only a
// few of them: each new one closes its oldest, and the venue's other tablets
// go on connecting, with HTTP and with sessions of their own.
TEST_F(FewDescriptors, OneDevicesEventSessionsLeaveTheOtherTabletsConnecting) {
  const Device greedy = pair_named("Lost tablet");
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(greedy.token.empty());
  ASSERT_FALSE(tablet.token.empty());
  std::vector<WsClient> greedy_sessions;
  for (int i = 0; i < 800; ++i) {
    auto session = WsClient::connect(port_, "/ws?token=" + greedy.token);
    ASSERT_TRUE(session) << i << ": " << session.error();
    greedy_sessions.push_back(std::move(*session));
  }
  std::vector<WsClient> tablet_sessions;
  for (int i = 0; i < 20; ++i) {
    auto listed = get_devices(bearer(tablet.token));
    ASSERT_TRUE(listed) << i << ": " << listed.error();
    EXPECT_EQ(listed->status, 200u) << i;
  }
  for (int i = 0; i < 2; ++i) {
    auto session = WsClient::connect(port_, "/ws?token=" + tablet.token);
    ASSERT_TRUE(session) << i << ": " << session.error();
    tablet_sessions.push_back(std::move(*session));
  }
  const std::string event = R"({"type":"CatalogueUpdated"})";
  auto sent = till_->call("broadcast_pos_event", Json{{"event", Json::parse(event)}});
  ASSERT_TRUE(sent) << sent.error();
  for (auto& session : tablet_sessions) {
    auto text = session.read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, event);
  }
  // The greedy device's newest sessions carry the event; its oldest ended.
  for (std::size_t i = greedy_sessions.size() - 4; i < greedy_sessions.size(); ++i) {
    auto text = greedy_sessions[i].read_text();
    ASSERT_TRUE(text) << i << ": " << text.error();
    EXPECT_EQ(*text, event);
  }
  // Ended: the read fails at once, not at its time-out.
  for (std::size_t i : {std::size_t{0}, std::size_t{400}, greedy_sessions.size() - 5}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(greedy_sessions[i].read_text(5s)) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << i;
  }
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, "new ones are closed at once"), 0u) << err.substr(0, 2000);
}

// One device opening far more kept connections than the till has places,
// each refreshed with a request inside the idle time-out (a tablet app that
// opens a connection per request and never closes the old ones, or a lost
// tablet), keeps only a few: the answers on those beyond them say that the
// connection closes, and at the cap the device gives its idle ones up. The
// venue's other tablets go on being served, and a kitchen screen keeps its
// three event sessions.
TEST_F(FewDescriptors, OneDevicesKeptConnectionsLeaveTheOtherTabletsServed) {
  const Device screen = pair_named("Kitchen screen");
  const Device greedy = pair_named("Lost tablet");
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(screen.token.empty());
  ASSERT_FALSE(greedy.token.empty());
  ASSERT_FALSE(tablet.token.empty());
  std::vector<WsClient> screen_sessions;
  for (int i = 0; i < 3; ++i) {
    auto session = WsClient::connect(port_, "/ws?token=" + screen.token);
    ASSERT_TRUE(session) << i << ": " << session.error();
    screen_sessions.push_back(std::move(*session));
  }
  const Headers greedy_token = {{"Authorization", bearer(greedy.token)}};
  // Whether the till answered and keeps the connection.
  auto served = [&](HttpConnection& connection) {
    auto reply = connection.request("GET", "/api/devices", greedy_token);
    return reply && reply->status == 200 && reply->header("Connection") != "close";
  };
  std::vector<HttpConnection> kept;
  for (int i = 0; i < 800; ++i) {
    auto connection = HttpConnection::open(port_);
    ASSERT_TRUE(connection) << i << ": " << connection.error();
    if (served(*connection)) kept.push_back(std::move(*connection));
    // The device's refresh; the connections the till closed are let go.
    if (i % 50 == 49) std::erase_if(kept, [&](HttpConnection& c) { return !served(c); });
  }
  std::erase_if(kept, [&](HttpConnection& c) { return !served(c); });
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LE(kept.size(), 4u);

  for (int i = 0; i < 20; ++i) {
    auto listed = get_devices(bearer(tablet.token));
    ASSERT_TRUE(listed) << i << ": " << listed.error();
    EXPECT_EQ(listed->status, 200u) << i;
  }
  const std::string event = R"({"type":"CatalogueUpdated"})";
  auto sent = till_->call("broadcast_pos_event", Json{{"event", Json::parse(event)}});
  ASSERT_TRUE(sent) << sent.error();
  for (std::size_t i = 0; i < screen_sessions.size(); ++i) {
    auto text = screen_sessions[i].read_text();
    ASSERT_TRUE(text) << i << ": " << text.error();
    EXPECT_EQ(*text, event);
  }
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, "new ones are closed at once"), 0u) << err.substr(0, 2000);
}

TEST_F(FewDescriptors, TheBridgeWaitsOutRunningOutOfDescriptors) {
#ifdef TAVOLIN_SANITIZED
  // Out of descriptors, the sanitizer's own check of an object's type cannot
  // open the pipe it reads memory through, reports a fault that is not there
  // and stops the till.
  GTEST_SKIP() << "needs a till built without sanitizers";
#endif
  // The bridge takes every client it can, so enough of them leave the till
  // without a descriptor for the next.
  const auto socket = till_->data_dir() / "shell.sock";
  std::vector<platform::BridgeClient> clients;
  for (int i = 0; i < 300; ++i) {
    auto client = platform::BridgeClient::connect(socket);
    if (!client) break;  // the queue of waiting clients is full
    clients.push_back(std::move(*client));
  }
  const std::string failed = "Command bridge: accept failed";
  ASSERT_TRUE(eventually([&] { return till_->stderr_text().find(failed) != std::string::npos; }))
      << till_->stderr_text().substr(0, 2000);
  clients.clear();

  // Once they are gone the bridge serves again, a new client as the old one.
  const auto called = till_->run_again({"call", "get_paired_devices"});
  EXPECT_EQ(called.exit_code, 0) << called.err;
  EXPECT_EQ(called.out, "[]\n");
  EXPECT_TRUE(till_->call("get_paired_devices"));
  const std::string err = till_->stderr_text();
  EXPECT_EQ(lines_with(err, failed), 1u) << err.substr(0, 2000);
  EXPECT_EQ(lines_with(err, "Command bridge: accepting clients again"), 1u) << err.substr(0, 2000);
  EXPECT_LT(err.size(), 16u * 1024) << err.substr(0, 2000);
}

// A device route without a good token is refused on the request's head: a
// device that asks first is not invited to send its body, and one that sends
// it at once is not made to finish before the answer.
TEST_F(LocalServer, ATokenlessBodyIsRefusedBeforeItIsSent) {
  const Device tablet = pair_named("Bar tablet");
  ASSERT_FALSE(tablet.token.empty());
  const std::string head =
      "POST /api/tabs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 2097152\r\n";
  struct Case {
    std::string fields;
    unsigned first_status;
  };
  const Case cases[] = {
      {"Expect: 100-continue\r\n", 401},
      {"", 401},
      {"Authorization: Bearer " + tablet.token + "x\r\nExpect: 100-continue\r\n", 401},
      {"Authorization: Bearer " + tablet.token + "\r\nExpect: 100-continue\r\n", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto connection = HttpConnection::open(port_);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->write(head + c.fields + "\r\n"));
    auto reply = connection->read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.first_status);
    if (c.first_status == 401) {
      EXPECT_EQ(reply->body, "");
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(connection->closed_by_peer());
    }
  }
}

// Ctrl+C stops the LAN server gracefully and nothing else: the request under
// way is answered, the port closes, the interface's bridge serves on. A
// second Ctrl+C ends the till.
TEST_F(LocalServer, AnInterruptStopsOnlyTheLanServer) {
  auto idle = HttpConnection::open(port_);
  ASSERT_TRUE(idle) << idle.error();
  ASSERT_EQ(idle->request("GET", "/discovery/info").value().status, 200u);
  // Under way: the headers are in (the server asked for the body), the body is not.
  auto busy = HttpConnection::open(port_);
  ASSERT_TRUE(busy) << busy.error();
  const std::string body = R"({"code":"000000","device_name":"Late tablet"})";
  ASSERT_TRUE(
      busy->write("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = busy->read_reply();
  ASSERT_TRUE(go_on) << go_on.error();
  ASSERT_EQ(go_on->status, 100u);

  till_->send_signal(SIGINT);
  EXPECT_TRUE(eventually([&] { return !HttpConnection::open(port_); })) << "the LAN port stays open";
  EXPECT_TRUE(idle->closed_by_peer());
  ASSERT_TRUE(busy->write(body));
  auto answer = busy->read_reply();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_GE(answer->status, 400u);
  EXPECT_EQ(answer->header("Connection"), "close");

  EXPECT_TRUE(eventually([&] {
    auto url = till_->call("get_local_server_url");
    return !url && url.error() == "Local server is starting or unavailable";
  })) << "the server still counts as running";
  run_cases(*till_,
            {{"exec_write_transaction",
              {{"statements",
                Json::array({{{"sql", "CREATE TABLE after_interrupt (x)"}, {"params", Json::array()}}})}},
              "null"},
             {"get_local_server_url", Json::object(), "error: Local server is starting or unavailable"}});
  EXPECT_TRUE(till_->call("get_pairing_code"));

  EXPECT_FALSE(till_->wait_exit(300ms));
  EXPECT_NE(till_->stderr_text().find("Interrupt received"), std::string::npos);

  // A second interrupt ends the till, as closing its window would: with 0,
  // every thread joined in time.
  till_->send_signal(SIGINT);
  EXPECT_EQ(till_->wait_exit(10s), 0);
  EXPECT_NE(till_->stderr_text().find("Second interrupt received; stopping"), std::string::npos);
  EXPECT_EQ(till_->stderr_text().find("did not stop"), std::string::npos) << till_->stderr_text();
}

}  // namespace
}  // namespace tavolin::testing
