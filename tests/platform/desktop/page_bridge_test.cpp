/*
 * Checks the text that passes between a web page and the native side, with no page or window
 * involved. Inbound, read_page_call() turns a message into a command name and its arguments, or
 * into an error text. Outbound, page_reply() writes a command's result as JSON, and the script
 * builders write events, channel messages and the page's own set-up as JavaScript. The token joins
 * the two directions: page_bridge_script() puts it into the page, and read_page_call() demands it
 * back with each call.
 */
#include "platform/desktop/page_bridge.h"

#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavolin {
namespace {

using platform::CommandResult;
using platform::CommandValue;
using platform::RawBytes;

// The rows below spell this token out inside their JSON, so a change here must be made there too.
// Two of them are near misses: one differs in the last digit, the other is one digit short.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

TEST(PageBridge, ReadsACallOnlyWithThePagesToken) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {R"({"token":"00112233445566778899aabbccddeeff","cmd":"focus_webview","args":{"a":1}})", ""},
      {R"({"token":"00112233445566778899aabbccddeeff","cmd":"focus_webview"})", ""},
      {R"({"cmd":"focus_webview","args":{}})", "Malformed page call: not from this page"},
      {R"({"token":"00112233445566778899aabbccddeefe","cmd":"x"})",
       "Malformed page call: not from this page"},
      {R"({"token":"00112233445566778899aabbccddeef","cmd":"x"})", "Malformed page call: not from this page"},
      {R"({"token":1,"cmd":"x"})", "Malformed page call: not from this page"},
      {R"({"token":"00112233445566778899aabbccddeeff"})",
       "Malformed page call: `cmd` is missing or not a text"},
      {R"({"token":"00112233445566778899aabbccddeeff","cmd":"x","args":[1]})",
       "Malformed page call: `args` is not an object"},
      {R"(["x"])", "Malformed page call: not a JSON object"},
  };
  for (const auto& c : cases) {
    auto call = platform::read_page_call(c.text, kToken);
    if (c.error.empty()) {
      ASSERT_TRUE(call) << c.text << ": " << call.error();
      EXPECT_EQ(call->cmd, "focus_webview");
      // This holds for the row without args as well: missing arguments are read as an object,
      // while arguments of another type, such as [1], are refused.
      EXPECT_TRUE(call->args.is_object());
    } else {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error(), c.error) << c.text;
    }
  }
}

TEST(PageBridge, RefusesTextThatIsNotJsonOrTooDeepOrTooLarge) {
  // The brackets balance and the token and command are good, so the 200 nested arrays are the only
  // reason to refuse this text.
  const std::string deep = R"({"token":"00112233445566778899aabbccddeeff","cmd":"x","args":{"a":)" +
                           std::string(200, '[') + std::string(200, ']') + "}}";
  for (const std::string& text :
       {std::string("not json"), std::string(), deep, std::string(platform::kMaxPageMessageBytes + 1, ' ')}) {
    auto call = platform::read_page_call(text, kToken);
    ASSERT_FALSE(call) << text.substr(0, 40);
    EXPECT_TRUE(call.error().starts_with("Malformed page call: ")) << call.error();
  }
}

TEST(PageBridge, RepliesCarryJsonBytesAndErrorTextsUnchanged) {
  // A result fills exactly one of the keys ok, bytes and error, and a null result still says ok.
  // Raw bytes travel as base64: 0, 255 and 'a' are 00 FF 61 in hex, which gives AP9h.
  const struct {
    CommandResult result;
    std::string reply;
  } cases[] = {
      {CommandValue(Json(nullptr)), R"({"ok":null})"},
      {CommandValue(Json{{"url", "http://10.0.0.2:5300"}}), R"({"ok":{"url":"http://10.0.0.2:5300"}})"},
      {CommandValue(RawBytes{{0, 255, 'a'}}), R"({"bytes":"AP9h"})"},
      {std::unexpected(std::string("Command x not allowed by ACL")),
       R"({"error":"Command x not allowed by ACL"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::page_reply(c.result), c.reply);
}

TEST(PageBridge, ScriptsCarryTheirValuesAsJson) {
  // The quote inside the value must stay escaped or it would end the string early. The script's
  // own value is true when the page's bridge exists and false when it does not, so whoever runs it
  // can tell whether the event was delivered.
  EXPECT_EQ(
      platform::page_event_script("tab-updated", Json{{"tabId", "t\"1"}}),
      R"(window.__TAVOLIN__ ? (window.__TAVOLIN__.deliverEvent("tab-updated",{"tabId":"t\"1"}), true) : false;)");
  EXPECT_EQ(platform::page_channel_script(7, Json::array({1, 2})),
            R"(window.__TAVOLIN__ && window.__TAVOLIN__.deliverChannel(7,[1,2]);)");
  const auto script = platform::page_bridge_script(kToken);
  EXPECT_NE(script.find("const token = \"" + std::string(kToken) + "\";"), std::string::npos);
  EXPECT_NE(script.find("handlers[\"tavolin\"]"), std::string::npos);
  // An '@' anywhere in the finished script fails this, even one inside a script comment.
  EXPECT_EQ(script.find('@'), std::string::npos);
}

}  // namespace
}  // namespace tavolin
