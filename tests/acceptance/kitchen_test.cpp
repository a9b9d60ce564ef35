// Kitchen requests over the running till: the send's upsert from each status
// a request can be in, the status answer, and the "kitchen-request" window
// event that tells the till's interface of waiting work.
#include "support/venue_till.h"

#include <gtest/gtest.h>

namespace tavolin::testing {
namespace {

constexpr std::string_view kNotFoundText = "Kitchen request not found";

class KitchenRequests : public VenueTill {
 protected:
  // Each row is an array in the order of the columns named here. No requests at all gives an empty
  // array, which OnlyAnOpenTabIsSent relies on.
  Json request_rows() {
    return db().rows("SELECT tab_id, status, error FROM kitchen_requests ORDER BY tab_id");
  }
  // Expects one event for the tab, so a test that causes two calls it twice.
  void expect_kitchen_request(const std::string& tab) {
    expect_window_events({{"kitchen-request", {{"tabId", tab}}}});
  }
};

// tab-a exists and the other tab does not, but both give the same 404: without a request the
// answer does not tell them apart.
TEST_F(KitchenRequests, AStatusIsOnlyKnownAfterASend) {
  for (std::string_view tab : {"tab-a", "no-such-tab"}) {
    auto reply = api("GET", "/api/tabs/" + std::string(tab) + "/send-to-kitchen");
    EXPECT_EQ(reply.status, 404u) << tab;
    EXPECT_EQ(reply.body, error_body(kNotFoundText)) << tab;
  }
  expect_no_events();
}

TEST_F(KitchenRequests, ASendLeavesOnePendingRequestAndTellsTheTill) {
  // Taken before the first send, to show afterwards that sending does not count as a change to the
  // tab itself.
  const Json stamp = db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'");
  for (int send = 0; send < 2; ++send) {
    auto reply = api("POST", "/api/tabs/tab-a/send-to-kitchen");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"error":null,"status":"Pending"})");
    expect_kitchen_request("tab-a");
  }
  // Two sends leave a single row, so the second one met the waiting request instead of adding
  // another.
  EXPECT_EQ(request_rows(), Json::parse(R"([["tab-a","Pending",null]])"));
  EXPECT_EQ(db_value("SELECT updated_at FROM tabs WHERE id = 'tab-a'"), stamp);

  // Each status read while it waits tells the till again; no device hears of it.
  for (int read = 0; read < 2; ++read) {
    auto reply = api("GET", "/api/tabs/tab-a/send-to-kitchen");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, R"({"error":null,"status":"Pending"})");
    expect_kitchen_request("tab-a");
  }
  expect_no_events();
}

// A stored Complete with the error 'old' becomes Pending with the error cleared. Processing,
// Failed and even the unknown Held are answered as stored, so a failed request keeps its "Paper
// jam" after another send.
TEST_F(KitchenRequests, ASendRestartsOnlyACompletedDelivery) {
  struct Case {
    std::string status;
    std::string error_sql;  // the stored error, as SQL
    std::string answer;
    // True when the request ends up Pending, which makes both the send and the status read after
    // it raise the window event.
    bool told;
  };
  const Case cases[] = {
      {"Processing", "NULL", R"({"error":null,"status":"Processing"})", false},
      {"Failed", "'Paper jam'", R"({"error":"Paper jam","status":"Failed"})", false},
      {"Complete", "'old'", R"({"error":null,"status":"Pending"})", true},
      {"Held", "NULL", R"({"error":null,"status":"Held"})", false},
  };
  for (const auto& c : cases) {
    // Every case uses tab-c, so the row left by the one before is replaced. The error is pasted in
    // as SQL, which lets a case store a real NULL or a quoted text.
    db().exec("INSERT OR REPLACE INTO kitchen_requests (tab_id, status, error) VALUES ('tab-c', '" +
              c.status + "', " + c.error_sql + ")");
    auto reply = api("POST", "/api/tabs/tab-c/send-to-kitchen");
    ASSERT_EQ(reply.status, 200u) << c.status << " " << reply.body;
    EXPECT_EQ(reply.body, c.answer) << c.status;
    auto status = api("GET", "/api/tabs/tab-c/send-to-kitchen");
    EXPECT_EQ(status.body, c.answer) << c.status;
    if (c.told) {
      expect_kitchen_request("tab-c");
      expect_kitchen_request("tab-c");
    }
    expect_no_events();
  }
}

// A closed tab and an unknown one are refused with different statuses, and neither may leave a
// request behind or raise an event.
TEST_F(KitchenRequests, OnlyAnOpenTabIsSent) {
  struct Case {
    std::string tab;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {"tab-b", 409, "Conflict: this tab has been closed on another device"},
      {"no-such-tab", 404, "Not found: tab"},
  };
  for (const auto& c : cases) {
    auto reply = api("POST", "/api/tabs/" + c.tab + "/send-to-kitchen");
    EXPECT_EQ(reply.status, c.status) << c.tab;
    EXPECT_EQ(reply.body, error_body(c.text)) << c.tab;
  }
  EXPECT_EQ(request_rows(), Json::array());
  expect_no_events();
}

}  // namespace
}  // namespace tavolin::testing
