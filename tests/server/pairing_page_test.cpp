/*
 * Checks the pairing page at three levels: the digit filter on its own, the handler's full
 * response to a query, and the fixed text of the rendered page. The route tests call the handler
 * directly with a hand-built request, so routing plays no part in them. Page checks are substring
 * searches, so rewording the page means changing the strings here too.
 */
#include "server/pairing_page.h"

#include "server_fixture.h"

#include <gtest/gtest.h>

namespace tavolin::server {
namespace {

TEST(PairingPage, KeepsOnlyTheAsciiDigitsOfTheCode) {
  // The escaped bytes are non-ASCII and must be dropped, leaving "7". That literal is split
  // because a hex escape would otherwise take the 7 as another of its digits. The last case shows
  // that length is not cut and leading zeros stay.
  const std::pair<std::string, std::string> cases[] = {
      {"123456", "123456"},
      {"12-34 56", "123456"},
      {"abc", ""},
      {"", ""},
      {"\xd9\xa1\xd9\xa2"
       "7",
       "7"},
      {"0012345678901", "0012345678901"},
  };
  for (const auto& [value, digits] : cases) EXPECT_EQ(pairing_code_digits(value), digits) << value;
}

class PairingPageRoute : public testing::ServerFixture {
 protected:
  Response get(std::string query) {
    // Runs again on every call, five times in the route test, so the script must bear repetition.
    run_sql(testing::ui_schema_sql());
    AppState state = start_or_fail();
    // Set before the state becomes const below; the expected page texts repeat this number.
    state.port = 5342;
    Request request;
    request.method = "GET";
    request.path = "/";
    request.query = std::move(query);
    return testing::run_async(
        pairing_page(std::make_shared<const AppState>(std::move(state)), std::move(request)));
  }
};

TEST_F(PairingPageRoute, PutsThePortAndTheCodeIntoThePage) {
  struct Case {
    std::string query;
    std::string code;
  };
  // %20 must be decoded before filtering: "12-34 56" gives 123456, while the raw text would give
  // 12342056. With a repeated key the last value wins.
  const Case cases[] = {
      {"", ""}, {"pair=12-34%2056", "123456"}, {"pair=abc", ""}, {"pair=1&pair=2", "2"}, {"other=9", ""},
  };
  for (const auto& c : cases) {
    const Response page = get(c.query);
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Tavolin EPOS - Pairing</title>"), std::string::npos);
    EXPECT_NE(page.body.find("Local POS server is running on port 5342."), std::string::npos);
    // The closing quote makes the match exact, so an empty code must render as an empty string.
    EXPECT_NE(page.body.find("var code = \"" + c.code + "\";"), std::string::npos) << c.query;
    EXPECT_NE(page.body.find("var fallbackPort = \"5342\";"), std::string::npos);
  }
}

TEST(PairingPage, HoldsTheSectionsAndTheRequestOfTheDeviceApplication) {
  const std::string page = render_pairing_page(5300, "123456");
  for (const std::string text :
       {"id=\"loading\"",
        "Connecting to POS...",
        "Pairing your device automatically",
        "id=\"success\" class=\"hidden\"",
        "Connected!",
        "This device has been paired with the POS terminal.",
        "Next steps:",
        "Open the EPOS app on this tablet",
        "Set the server URL to: <code id=\"server-url\">",
        "The app will connect using the stored credentials",
        "id=\"device-info\"",
        "id=\"error-msg\" class=\"hidden\"",
        "Pairing Failed",
        "id=\"error-text\"",
        "id=\"no-code\" class=\"hidden\"",
        "To pair a tablet, enter the pairing code shown on the POS terminal in the EPOS app.",
        "/api/auto-pair",
        "device_name: \"Tablet\"",
        "Invalid pairing code",
        "Connection failed",
        "\"Device ID: \"",
        "local_pos_token",
        "local_pos_device_id",
        "local_pos_url",
        "#3b82f6",
        "0.8s",
        "textContent"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Even a mention of this word in a script comment fails the test; textContent inserts values as
  // plain text, not markup.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace tavolin::server
