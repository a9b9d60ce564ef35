// The HTTP plug-in as the page reaches it over the bridge of the real till,
// against a local HTTP double: the fetch scope, the request as sent, the
// answer read back in pieces, and the refusals.
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <iostream>

namespace tavolin::testing {
namespace {

Json sent_from(std::string window, std::string url = "tavolin://localhost/index.html") {
  return Json{{"window", std::move(window)}, {"url", std::move(url)}};
}

Json fetch_args(Json config) { return Json{{"clientConfig", std::move(config)}}; }

class HttpPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    TillOptions options;
    options.reuse_root = root_.path();
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    server_ = ReleaseServer::start();
  }

  void TearDown() override {
    if (HasFailure() && till_) std::cerr << till_->stderr_text();
  }

  platform::CommandResult call(std::string_view cmd, Json args, const Json& sender = sent_from("main")) {
    return till_->call_from(sender, cmd, std::move(args));
  }
  std::string text(std::string_view cmd, Json args, const Json& sender = sent_from("main")) {
    return reply_text(call(cmd, std::move(args), sender));
  }

  // The whole body of answer `rid`, read piece by piece to its end flag.
  std::string read_body(std::int64_t rid) {
    std::string body;
    for (int pieces = 0; pieces < 1000; ++pieces) {
      auto piece = call("plugin:http|fetch_read_body", {{"rid", rid}});
      if (!piece) {
        ADD_FAILURE() << piece.error();
        return body;
      }
      auto* bytes = std::get_if<platform::RawBytes>(&*piece);
      if (bytes == nullptr || bytes->bytes.empty()) {
        ADD_FAILURE() << "fetch_read_body answered no bytes";
        return body;
      }
      const std::uint8_t ended = bytes->bytes.back();
      body.append(bytes->bytes.begin(), bytes->bytes.end() - 1);
      if (ended == 1) return body;
      EXPECT_EQ(ended, 0);
    }
    ADD_FAILURE() << "the body never ended";
    return body;
  }

  TempDir root_;
  std::unique_ptr<TillProcess> till_;
  std::unique_ptr<ReleaseServer> server_;
};

TEST_F(HttpPlugin, SendsTheRequestAndReadsTheAnswerBack) {
  server_->serve("/menu", ReleaseReply::ok("today's menu", {{"X-Till", "yes"}}));
  auto rid = call("plugin:http|fetch", fetch_args({{"method", "POST"},
                                                   {"url", server_->url("/menu")},
                                                   {"headers", Json::array({Json::array({"X-Order", "42"})})},
                                                   {"data", Json::array({'a', 'b', 'c'})}}));
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(std::get<Json>(*rid).is_number_integer()) << reply_text(rid);

  auto sent = call("plugin:http|fetch_send", {{"rid", std::get<Json>(*rid)}});
  ASSERT_TRUE(sent) << sent.error();
  const Json answer = std::get<Json>(*sent);
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["statusText"], "OK");
  EXPECT_EQ(answer["url"], server_->url("/menu"));
  EXPECT_NE(std::ranges::find(answer["headers"], Json::array({"X-Till", "yes"})), answer["headers"].end())
      << answer.dump();
  EXPECT_EQ(read_body(answer["rid"].get<std::int64_t>()), "today's menu");
  // A body read to its end is gone.
  EXPECT_EQ(text("plugin:http|fetch_read_body", {{"rid", answer["rid"]}}),
            "error: Response " + answer["rid"].dump() + " not found");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_NE(requests[0].head.find("\r\nX-Order: 42\r\n"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].body, "abc");
  // A request goes out once.
  EXPECT_EQ(text("plugin:http|fetch_send", {{"rid", std::get<Json>(*rid)}}),
            "error: Request " + std::get<Json>(*rid).dump() + " not found");
}

TEST_F(HttpPlugin, AnswersAFailureStatusWithItsBodyAndReadsLongBodiesInPieces) {
  server_->serve("/gone", ReleaseReply::status_of(404, "Not Found", "no such page"));
  std::string big(200 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  server_->serve("/big", ReleaseReply::ok(big));

  auto fetch_and_send = [&](const std::string& path) {
    auto rid = call("plugin:http|fetch", fetch_args({{"method", "GET"}, {"url", server_->url(path)}}));
    EXPECT_TRUE(rid) << rid.error();
    auto sent = call("plugin:http|fetch_send", {{"rid", rid ? std::get<Json>(*rid) : Json(0)}});
    EXPECT_TRUE(sent) << sent.error();
    return sent ? std::get<Json>(*sent) : Json();
  };
  const Json gone = fetch_and_send("/gone");
  EXPECT_EQ(gone["status"], 404);
  EXPECT_EQ(gone["statusText"], "Not Found");
  EXPECT_EQ(read_body(gone["rid"].get<std::int64_t>()), "no such page");

  const Json whole = fetch_and_send("/big");
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(read_body(whole["rid"].get<std::int64_t>()), big);
}

TEST_F(HttpPlugin, RefusesABodyPastItsLimit) {
  server_->serve("/huge", ReleaseReply::ok(std::string(8 * 1024 * 1024 + 1, 'z')));
  auto rid = call("plugin:http|fetch", fetch_args({{"url", server_->url("/huge")}}));
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(text("plugin:http|fetch_send", {{"rid", std::get<Json>(*rid)}}),
            "error: Response body larger than 8388608 bytes");
}

TEST_F(HttpPlugin, ScopeAdmitsHttpAndHttpsOnlyBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/x", true},
      {"http://till.example/menu?x=1", true},
      {"https://pay.example/v1/terminals", true},
      {"https://pay.example:8443/", true},
      {"ftp://files.example/menu.pdf", false},
      {"file:///etc/passwd", false},
      {"ws://till.example/ws", false},
      {"tavolin://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"not an address", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string got = text("plugin:http|fetch", fetch_args({{"url", c.url}}));
    if (c.admitted) {
      EXPECT_FALSE(got.starts_with("error: ")) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, "error: url not allowed on the configured scope: " + c.url);
    }
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpPlugin, HttpsIsFetchedAndItsCertificateChecked) {
  auto tls = ReleaseServer::start(make_test_certificates());
  tls->serve("/latest.json", ReleaseReply::ok("{}"));
  auto rid = call("plugin:http|fetch", fetch_args({{"url", tls->url("/latest.json")}}));
  ASSERT_TRUE(rid) << rid.error();
  // Admitted by the scope and sent: the test authority is no root the till trusts.
  const std::string sent = text("plugin:http|fetch_send", {{"rid", std::get<Json>(*rid)}});
  EXPECT_TRUE(sent.starts_with("error: ")) << sent;
  EXPECT_EQ(sent.find("scope"), std::string::npos) << sent;
}

TEST_F(HttpPlugin, RefusesForeignPagesAndBadArguments) {
  const std::string url = server_->url("/menu");
  struct Case {
    Json sender;
    std::string cmd;
    Json args;
    std::string reply;
  };
  const Case cases[] = {
      {sent_from("kitchen"), "plugin:http|fetch", fetch_args({{"url", url}}),
       "error: Command plugin:http|fetch not allowed by ACL"},
      {sent_from("main", "https://evil.example/"), "plugin:http|fetch", fetch_args({{"url", url}}),
       "error: Command plugin:http|fetch not allowed by ACL"},
      {sent_from("kitchen"),
       "plugin:http|fetch_send",
       {{"rid", 1}},
       "error: Command plugin:http|fetch_send not allowed by ACL"},
      {sent_from("main"), "plugin:http|fetch", Json::object(),
       "error: invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig"},
      {sent_from("main"), "plugin:http|fetch", fetch_args({{"method", "GET"}}),
       "error: invalid args `clientConfig` for command `fetch`: missing field `url`"},
      {sent_from("main"), "plugin:http|fetch", fetch_args({{"url", 5}}),
       "error: invalid args `clientConfig` for command `fetch`: `url`: invalid type: integer `5`, expected a string"},
      {sent_from("main"), "plugin:http|fetch",
       fetch_args({{"url", url}, {"headers", Json::array({Json::array({"X-A", "1\r\nX-Injected: 1"})})}}),
       "error: invalid args `clientConfig` for command `fetch`: Invalid value of header X-A"},
      {sent_from("main"), "plugin:http|fetch",
       fetch_args({{"url", url}, {"headers", Json::array({Json::array({"X A", "1"})})}}),
       "error: invalid args `clientConfig` for command `fetch`: Invalid header name X A"},
      {sent_from("main"), "plugin:http|fetch", fetch_args({{"url", url}, {"method", "GET / HTTP/1.1\r\n"}}),
       "error: invalid args `clientConfig` for command `fetch`: Invalid HTTP method GET / HTTP/1.1\r\n"},
      {sent_from("main"), "plugin:http|fetch", fetch_args({{"url", url}, {"data", Json::array({300})}}),
       "error: invalid args `clientConfig` for command `fetch`: `data`: invalid value: integer `300`, expected u8"},
      {sent_from("main"), "plugin:http|fetch", fetch_args({{"url", url}, {"connectTimeout", -1}}),
       "error: invalid args `clientConfig` for command `fetch`: `connectTimeout`: invalid type: integer `-1`, "
       "expected a non-negative integer"},
      {sent_from("main"),
       "plugin:http|fetch_send",
       {{"rid", "one"}},
       "error: invalid args `rid` for command `fetch_send`: invalid type: string \"one\", expected i64"},
      {sent_from("main"), "plugin:http|fetch_send", {{"rid", 999999}}, "error: Request 999999 not found"},
      {sent_from("main"),
       "plugin:http|fetch_read_body",
       {{"rid", 999999}},
       "error: Response 999999 not found"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(c.cmd, c.args, c.sender), c.reply) << c.cmd << " " << c.args.dump();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpPlugin, ACancelledRequestIsNeverSent) {
  auto rid = call("plugin:http|fetch", fetch_args({{"url", server_->url("/menu")}}));
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(text("plugin:http|fetch_cancel", {{"rid", std::get<Json>(*rid)}}), "null");
  EXPECT_EQ(text("plugin:http|fetch_send", {{"rid", std::get<Json>(*rid)}}),
            "error: Request " + std::get<Json>(*rid).dump() + " not found");
  EXPECT_TRUE(server_->requests().empty());
  // An abandoned body is gone as well.
  server_->serve("/menu", ReleaseReply::ok("menu"));
  auto second = call("plugin:http|fetch", fetch_args({{"url", server_->url("/menu")}}));
  ASSERT_TRUE(second) << second.error();
  auto sent = call("plugin:http|fetch_send", {{"rid", std::get<Json>(*second)}});
  ASSERT_TRUE(sent) << sent.error();
  const Json body_rid = std::get<Json>(*sent)["rid"];
  EXPECT_EQ(text("plugin:http|fetch_cancel_body", {{"rid", body_rid}}), "null");
  EXPECT_EQ(text("plugin:http|fetch_read_body", {{"rid", body_rid}}),
            "error: Response " + body_rid.dump() + " not found");
}

}  // namespace
}  // namespace tavolin::testing
