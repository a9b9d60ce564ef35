// The local server of the real till binary, over HTTP and WebSocket.
#include "common/db.h"
#include "server/pos_event.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/till_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    // The server starts in the background of the till's start.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      auto url = till_->call("get_local_server_url");
      if (url) {
        const std::string text = std::get<Json>(*url).get<std::string>();
        port_ = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_NE(port_, 0) << till_->stderr_text();
  }

  // A paired device's token through the pairing route, or none while the
  // build has no pairing route.
  std::optional<std::string> pair_device() {
    auto code = till_->call("get_pairing_code");
    EXPECT_TRUE(code) << code.error();
    if (!code) return std::nullopt;
    Json body = {{"code", std::get<Json>(*code)}, {"device_name", "Bar tablet"}};
    auto reply = http_request(port_, "POST", "/api/pair", {{"Content-Type", "application/json"}},
                              body.dump());
    EXPECT_TRUE(reply) << reply.error();
    if (!reply || reply->status == 404) return std::nullopt;
    EXPECT_EQ(reply->status, 200u) << reply->body;
    return Json::parse(reply->body).at("token").get<std::string>();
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
      {"OPTIONS", "/api/devices", 200, ""},     {"GET", "/api/nowhere", 404, ""},
      {"POST", "/api/tabs/t1/close", 401, ""},  {"POST", "/api/print/receipt", 401, ""},
      {"POST", "/discovery/info", 405, "GET,HEAD"}, {"HEAD", "/discovery/info", 200, ""},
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
  const Headers headers = {{"Authorization", "Bearer " + *token},
                           {"Content-Type", "application/json"}};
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

}  // namespace
}  // namespace tavolin::testing
