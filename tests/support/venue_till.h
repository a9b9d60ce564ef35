#pragma once
// The real till binary serving the venue of support/venue.h, seen as a paired
// tablet sees it: HTTP requests with the device's token, the WebSocket frames
// of the venue's events, the window events the till's own interface gets, and
// the database file read from outside.
//
//   class TabNotes : public VenueTill {};
//   TEST_F(TabNotes, ...) {
//     auto reply = api("POST", "/api/tabs/tab-a/notes", R"({"notes":"x"})");
//     EXPECT_EQ(reply.status, 200u);
//     expect_events({{"TabUpdated", "tab-a"}});
//     EXPECT_EQ(db().rows("SELECT notes FROM tabs WHERE id = 'tab-a'"), ...);
//   }
#include "common/json.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin::testing {

// One announced change: the variant name and the tab it names.
struct TabEvent {
  std::string type;  // "TabOpened", "TabUpdated" or "TabClosed"
  std::string tab_id;
  bool operator==(const TabEvent&) const = default;
};

// One announcement of any variant as both roads carry it: the window event
// with its compact payload, and the WebSocket frame byte for byte.
struct Announcement {
  std::string window;   // "allocation-changed"
  std::string payload;  // {"staffIds":[],"tableId":"table-1"}
  std::string frame;    // {"type":"AllocationChanged","data":{...}}
};

// The forms the till gives its new identifiers and its times: a random
// UUID in lower case, and UTC with "+00:00" and 0, 3, 6 or 9 fraction digits
// (the fewest that hold the fraction).
// A JSON value must be a text of that form.
bool is_uuid_v4(const std::string& text);
bool is_uuid_v4(const Json& value);
bool is_utc_time(const std::string& text);
bool is_utc_time(const Json& value);

// A paired device and the loopback address it speaks from.
struct Tablet {
  std::string token;
  std::string source;
};

class VenueTill : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fails the test when the till reported a sanitizer finding on its
  // standard error: the till is another process, so nothing else would.
  void TearDown() override;

  // Statements run on the venue before the till starts; a test class may
  // add rows of its own here.
  virtual std::string extra_sql() const { return {}; }
  // Settings the till starts with beside the LAN port.
  virtual std::vector<std::pair<std::string, std::string>> extra_env() const { return {}; }
  // The rest of how the till starts, after the settings: headless unless a
  // test class changes it (its arguments, a display, a longer start).
  virtual void adjust_start(TillOptions&) const {}

  // One request as the paired device, on a fresh connection. With a body the
  // request is sent as application/json. A transport failure fails the test
  // and gives status 0.
  HttpReply api(std::string method, std::string target, std::optional<std::string> body = std::nullopt);
  HttpReply api(std::string method, std::string target, const std::string& body) {
    return api(std::move(method), std::move(target), std::optional<std::string>(body));
  }
  HttpReply api(std::string method, std::string target, const char* body) {
    return api(std::move(method), std::move(target), std::optional<std::string>(body));
  }
  HttpReply api(std::string method, std::string target, const Json& body) {
    return api(std::move(method), std::move(target), std::optional<std::string>(body.dump()));
  }
  // The same with headers of the caller's own (no token unless given).
  HttpReply raw_request(std::string method, std::string target, Headers headers, std::string body = {});

  // The compact {"error":text,"message":text} of a refusal.
  static std::string error_body(std::string_view text);

  // Expects exactly these events next, in order, both as window events of
  // the till's interface ("tab-updated" {"tabId":...}) and as WebSocket
  // frames ({"type":"TabUpdated","data":{"tab_id":...}}).
  void expect_events(const std::vector<TabEvent>& events);
  // Expects exactly these announcements next, in order, on both roads.
  void expect_announcements(const std::vector<Announcement>& expected);
  // Expects exactly these window events of the till's interface next, by
  // name and payload, whatever their kind ("kitchen-request" {"tabId"}).
  void expect_window_events(const std::vector<std::pair<std::string, Json>>& events);
  // Expects exactly these WebSocket frames next, byte for byte.
  void expect_frames(const std::vector<std::string>& frames);
  // Expects that nothing was announced since the last events read: a marker
  // change is made and must be the very next event on both roads.
  void expect_no_events();

  // GET /api/tabs/:id as parsed JSON (null on a status other than 200).
  Json tab_view(std::string_view tab_id);

  // The till's database, read and written from outside the till.
  SqliteFile& db() { return *db_; }
  // The first column of the first row of `sql`, or null without rows.
  Json db_value(std::string_view sql);

  // A second paired device, for tests with several tablets. Pairing is
  // limited per client address: `source` (127.0.0.2, ...) pairs from an
  // address of its own; empty pairs from 127.0.0.1.
  std::string pair_another(std::string_view name, std::string_view source = {});

  // `count` more paired devices, each from an address of its own
  // (127.0.0.2, 127.0.0.3, ...).
  std::vector<Tablet> pair_tablets(int count);
  // Every tablet sends the same request at once: each connects first, then
  // all are let go together. Replies in tablet order; a transport failure
  // fails the test and leaves status 0.
  std::vector<HttpReply> race(const std::vector<Tablet>& tablets, const std::string& method,
                              const std::string& target, const std::string& body);

  TillProcess& till() { return *till_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::string pair(std::string_view name, std::string_view source = {});
  std::optional<TabEvent> next_window_event();
  std::optional<TabEvent> next_frame();

  TempDir root_;
  std::unique_ptr<SqliteFile> db_;
  std::unique_ptr<TillProcess> till_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::optional<WsClient> ws_;
  int markers_ = 0;
};

}  // namespace tavolin::testing
