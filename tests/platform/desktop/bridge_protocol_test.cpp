// The bridge's line format, both directions, and base64 for raw bytes.
#include "platform/desktop/bridge_protocol.h"

#include "common/base64.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

// `depth` nested arrays, e.g. 2 gives [[]].
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeProtocol, ParsesClientLines) {
  struct Case {
    std::string line;
    std::string expect;  // a summary of the parse
  };
  auto summary = [](const BridgeRequest& r) -> std::string {
    if (auto* c = std::get_if<BridgeCommand>(&r))
      return "cmd " + write_json(c->id) + " " + c->cmd + " " + write_json(c->args);
    if (auto* w = std::get_if<BridgeWindowOp>(&r))
      return "window " + write_json(w->id) + " " + w->window + " " + w->op;
    if (auto* s = std::get_if<BridgeSecondInstance>(&r)) return "second " + write_json(Json(s->args));
    const auto& m = std::get<BridgeMalformed>(r);
    return "bad " + (m.id ? write_json(*m.id) : std::string("-")) + " " + m.error;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"tx_begin"})", "cmd 1 tx_begin {}"},
      {R"({"id":"a","cmd":"x","args":{"k":[1]}})", R"(cmd "a" x {"k":[1]})"},
      {R"({"id":2,"window":"main","op":"state"})", "window 2 main state"},
      {R"({"second_instance":["--headless"]})", R"(second ["--headless"])"},
      {"nonsense", "bad - Malformed bridge line: not JSON"},
      {"[1]", "bad - Malformed bridge line: not a JSON object"},
      {R"({"cmd":"x"})", "bad - Malformed bridge line: `id` is missing or not an integer or text"},
      {R"({"id":1.5,"cmd":"x"})", "bad - Malformed bridge line: `id` is missing or not an integer or text"},
      {R"({"id":3})", "bad 3 Malformed bridge line: `cmd` is missing or not a text"},
      {R"({"id":3,"cmd":"x","args":[]})", "bad 3 Malformed bridge line: `args` is not an object"},
      {R"({"id":4,"window":"main"})", "bad 4 Malformed bridge line: `op` is missing or not a text"},
      {R"({"second_instance":[1]})", "bad - Malformed bridge line: `second_instance` holds a non-text"},
      // The line as a whole may nest 127 levels; args sits at level 2.
      {R"({"id":7,"cmd":"x","args":{"a":)" + arrays(125) + "}}", R"(cmd 7 x {"a":)" + arrays(125) + "}"},
      {R"({"id":7,"cmd":"x","args":{"a":)" + arrays(126) + "}}",
       "bad - Malformed bridge line: nested more than 127 levels deep"},
      {R"({"id":8,"cmd":"x","args":{"a":)" + arrays(100'000) + "}}",
       "bad - Malformed bridge line: nested more than 127 levels deep"},
      {R"({"second_instance":)" + arrays(100'000) + "}",
       "bad - Malformed bridge line: nested more than 127 levels deep"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(parse_bridge_request(c.line)), c.expect) << c.line;
}

TEST(BridgeProtocol, WritesTillLines) {
  using platform::CommandResult;
  using platform::CommandValue;
  using platform::RawBytes;
  struct Case {
    std::string line;
    std::string expect;
  };
  const Case cases[] = {
      {reply_line(1, CommandValue(Json())), "{\"id\":1,\"ok\":null}\n"},
      {reply_line(2, CommandValue(Json{{"b", 1.0}, {"a", "x"}})),
       "{\"id\":2,\"ok\":{\"a\":\"x\",\"b\":1.0}}\n"},
      {reply_line(3, CommandValue(RawBytes{{0, 255, 'a'}})), "{\"bytes\":\"AP9h\",\"id\":3}\n"},
      {reply_line("z", CommandResult(std::unexpected("Command nope not found"))),
       "{\"error\":\"Command nope not found\",\"id\":\"z\"}\n"},
      {error_line(std::nullopt, "bad"), "{\"error\":\"bad\"}\n"},
      {event_line("tab-updated", Json{{"tabId", "t"}}),
       "{\"event\":\"tab-updated\",\"payload\":{\"tabId\":\"t\"}}\n"},
      {event_line("customer-display:state", 1, "customer-display"),
       "{\"event\":\"customer-display:state\",\"payload\":1,\"target\":\"customer-display\"}\n"},
      {channel_line(7, Json::array({1, 2})), "{\"channel\":7,\"message\":[1,2]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expect);
}

// The event lines are written as text; they are the bytes the Json writer
// made of the whole line.
TEST(BridgeProtocol, EventLinesAreTheWritersBytes) {
  const auto reference = [](std::string_view event, const Json& payload) {
    return write_json(Json{{"event", event}, {"payload", payload}}) + "\n";
  };
  const auto targeted = [](std::string_view event, const Json& payload, std::string_view target) {
    return write_json(Json{{"event", event}, {"payload", payload}, {"target", target}}) + "\n";
  };
  struct Case {
    std::string event;
    Json payload;
    std::string target;
  };
  const Case cases[] = {
      {"tab-opened", Json{{"tabId", "6c1f3a52-1d0e-4f4b-9a57-0c3b7e2a9d10"}}, "main"},
      {"allocation-changed", Json{{"tableId", "b1"}, {"staffIds", Json::array({"s1", "s2"})}}, "main"},
      {"allocations-cleared", Json::object(), "customer-display"},
      {"tab-updated", Json{{"tabId", "t\"\\\n\x01\x1f\x7f é € \xf0\x9f\x98\x80"}}, "ü"},
      {"bad-\xff", Json{{"tabId", "\xe2\x82 cut"}, {"\xc3", "key"}}, "\xed\xa0\x80"},
      {"ticket:\"quoted\"", Json::parse(R"([1,2.5,-0.0,null,true,{"b":{},"a":[]}])"), "a\tb"},
      {"", Json(), ""},
      {"n", Json(18446744073709551615ull), "n"},
      {"f", Json(0.1 + 0.2), "f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_line(c.event, c.payload), reference(c.event, c.payload)) << c.event;
    EXPECT_EQ(event_line(c.event, c.payload, c.target), targeted(c.event, c.payload, c.target)) << c.event;
  }
}

TEST(BridgeProtocol, ClientReadsWhatTheTillWrites) {
  auto reply = parse_bridge_incoming(R"({"id":3,"bytes":"AP9h"})");
  ASSERT_TRUE(std::holds_alternative<BridgeReply>(reply));
  auto& r = std::get<BridgeReply>(reply);
  EXPECT_EQ(r.id, 3);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(std::get<platform::RawBytes>(*r.result).bytes, (std::vector<std::uint8_t>{0, 255, 'a'}));

  auto error = parse_bridge_incoming(R"({"id":1,"error":"no"})");
  EXPECT_EQ(std::get<BridgeReply>(error).result.error(), "no");
  auto event = parse_bridge_incoming(R"({"event":"e","payload":[1]})");
  EXPECT_EQ(std::get<BridgeEvent>(event).payload, Json::array({1}));
  auto channel = parse_bridge_incoming(R"({"channel":9,"message":"m"})");
  EXPECT_EQ(std::get<BridgeChannelMessage>(channel).channel, 9);
  EXPECT_TRUE(std::holds_alternative<BridgeMalformed>(parse_bridge_incoming(R"({"id":1})")));

  // A reply from whatever listens on the socket is outside input as well.
  auto deep = parse_bridge_incoming(R"({"id":1,"ok":)" + arrays(100'000) + "}");
  ASSERT_TRUE(std::holds_alternative<BridgeMalformed>(deep));
  EXPECT_EQ(std::get<BridgeMalformed>(deep).error, "Malformed bridge line: nested more than 127 levels deep");
}

TEST(BridgeProtocol, ReadsTheSenderOfACommand) {
  struct Case {
    std::string line;
    std::string expect;  // window webview url, or the refusal
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"x"})", "main main tavolin://localhost"},
      {R"({"id":1,"cmd":"x","sender":{}})", "main main tavolin://localhost"},
      {R"({"id":1,"cmd":"x","sender":{"window":"customer-display"}})",
       "customer-display customer-display tavolin://localhost"},
      {R"({"id":1,"cmd":"x","sender":{"window":"a","webview":"b","url":"https://e.example/"}})",
       "a b https://e.example/"},
      {R"({"id":1,"cmd":"x","sender":"main"})", "Malformed bridge line: `sender` is not an object"},
      {R"({"id":1,"cmd":"x","sender":{"window":1}})", "Malformed bridge line: `sender.window` is not a text"},
      {R"({"id":1,"cmd":"x","sender":{"url":null}})", "Malformed bridge line: `sender.url` is not a text"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bridge_request(c.line);
    std::string got;
    if (auto* cmd = std::get_if<BridgeCommand>(&parsed)) {
      got = cmd->window + " " + cmd->webview + " " + cmd->url;
    } else if (auto* bad = std::get_if<BridgeMalformed>(&parsed)) {
      got = bad->error;
    }
    EXPECT_EQ(got, c.expect) << c.line;
  }
  auto line = command_line(Json(3), "plugin:sql|load", Json::object(), Json{{"window", "main"}});
  auto round_trip = parse_bridge_request(line.substr(0, line.size() - 1));
  auto* back = std::get_if<BridgeCommand>(&round_trip);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->cmd, "plugin:sql|load");
  EXPECT_EQ(back->window, "main");
}

TEST(Base64, RoundTripsAndRefusesBadText) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(base64_encode(bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), bytes) << c.text;
  }
  for (std::string bad : {"Zg=", "Z===", "Zg=a", "Zm9*", "=Zm9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavolin::platform
