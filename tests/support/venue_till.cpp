/*
 * Starts a till process over a freshly filled database, pairs a device with it over HTTP, and
 * keeps a WebSocket open on which the announcements arrive as frames. Tests send requests through
 * the helpers here and then check what was announced. Window events and frames come through two
 * separate queues, each read strictly in order, so whatever one check leaves unread meets the next
 * check on that queue. Start-up order matters: the database is filled before the process starts,
 * the port is known before pairing, and the token exists before the socket connects.
 */
#include "support/venue_till.h"

#include "support/venue.h"

#include <latch>
#include <regex>
#include <thread>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;

// The interface's window event for each announced variant.
std::string window_name(std::string_view type) {
  if (type == "TabOpened") return "tab-opened";
  if (type == "TabUpdated") return "tab-updated";
  if (type == "TabClosed") return "tab-closed";
  return "?" + std::string(type);
}

std::string type_of_window_event(std::string_view name) {
  if (name == "tab-opened") return "TabOpened";
  if (name == "tab-updated") return "TabUpdated";
  if (name == "tab-closed") return "TabClosed";
  // The prefix keeps an unknown name from equalling a variant: "allocation-changed" becomes
  // "window:allocation-changed", which fails the comparison and shows the name in the message.
  return "window:" + std::string(name);
}

}  // namespace

bool is_uuid_v4(const std::string& text) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits. Static, so the pattern is compiled once.
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

bool is_uuid_v4(const Json& value) {
  return value.is_string() && is_uuid_v4(value.get_ref<const std::string&>());
}

bool is_utc_time(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  std::smatch parts;
  if (!std::regex_match(text, parts, form)) return false;
  // The fewest digits that hold the fraction, and none for a whole second.
  const std::string fraction = parts[2];
  // Group 2 holds the digits without the dot and is empty when there is no fraction. "500" passes;
  // "500000" fails because three digits would hold it, and "000" fails because a whole second
  // takes none.
  return fraction.empty() || !fraction.ends_with("000");
}

bool is_utc_time(const Json& value) {
  return value.is_string() && is_utc_time(value.get_ref<const std::string&>());
}

void VenueTill::SetUp() {
  const auto path = till_database_path(root_.path());
  db_ = std::make_unique<SqliteFile>(path);
  db_->exec(read_source_file("ui/schema.sql"));
  db_->exec(kVenueSql);
  // Runs after the venue's rows, so the added statements can refer to them.
  if (const std::string extra = extra_sql(); !extra.empty()) db_->exec(extra);

  TillOptions options;
  options.reuse_root = root_.path();
  // The port in use is read back through lan_port once the process runs.
  options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
  for (auto& setting : extra_env()) options.extra_env.push_back(std::move(setting));
  // Comes last, so a test class can still change any option set above.
  adjust_start(options);
  auto till = TillProcess::start(options);
  // A failed ASSERT leaves SetUp with till_ still null, the case TearDown checks for first.
  ASSERT_TRUE(till) << till.error();
  till_ = std::move(*till);
  port_ = lan_port(*till_);
  ASSERT_NE(port_, 0) << till_->stderr_text();
  token_ = pair("Floor tablet");
  ASSERT_FALSE(token_.empty());
  auto ws = WsClient::connect(port_, "/ws?token=" + token_);
  ASSERT_TRUE(ws) << ws.error();
  ws_.emplace(std::move(*ws));
}

void VenueTill::TearDown() {
  if (!till_) return;
  const std::string errors = till_->stderr_text();
  for (std::string_view finding : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
    EXPECT_EQ(errors.find(finding), std::string::npos) << errors;
  }
}

// Fetches a new code from the till for each device and trades it for a token by POST. Every
// failure is recorded and gives an empty token, which callers have to check, since ASSERT cannot
// be used in a function that returns a value.
std::string VenueTill::pair(std::string_view name, std::string_view source) {
  auto code = till_->call("get_pairing_code");
  EXPECT_TRUE(code) << code.error();
  if (!code) return {};
  const Json body = {{"code", std::get<Json>(*code)}, {"device_name", name}};
  auto connection = HttpConnection::open(port_, source);
  EXPECT_TRUE(connection) << connection.error();
  if (!connection) return {};
  auto reply = connection->request("POST", "/api/pair", {{"Content-Type", "application/json"}}, body.dump());
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return {};
  EXPECT_EQ(reply->status, 200u) << reply->body;
  if (reply->status != 200) return {};
  return Json::parse(reply->body).value("token", "");
}

std::string VenueTill::pair_another(std::string_view name, std::string_view source) {
  return pair(name, source);
}

std::vector<Tablet> VenueTill::pair_tablets(int count) {
  std::vector<Tablet> tablets;
  for (int i = 0; i < count; ++i) {
    const std::string source = "127.0.0." + std::to_string(i + 2);
    tablets.push_back({pair_another("Tablet " + std::to_string(i + 1), source), source});
    EXPECT_FALSE(tablets.back().token.empty());
  }
  return tablets;
}

std::vector<HttpReply> VenueTill::race(const std::vector<Tablet>& tablets, const std::string& method,
                                       const std::string& target, const std::string& body) {
  // One slot per tablet, sized before the threads start: each thread writes only its own index, so
  // no lock is needed.
  std::vector<HttpReply> replies(tablets.size());
  std::latch start(static_cast<std::ptrdiff_t>(tablets.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tablets.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; everything else
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto connection = HttpConnection::open(port(), tablets[i].source);
      // Must come before the check of the connection. A thread that returned without arriving
      // would leave the others waiting at the latch forever.
      start.arrive_and_wait();
      if (!connection) {
        ADD_FAILURE() << connection.error();
        return;
      }
      Headers headers = {{"Authorization", "Bearer " + tablets[i].token}};
      if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
      auto reply = connection->request(method, target, headers, body);
      if (!reply) {
        ADD_FAILURE() << reply.error();
        return;
      }
      replies[i] = std::move(*reply);
    });
  }
  for (auto& thread : threads) thread.join();
  return replies;
}

HttpReply VenueTill::raw_request(std::string method, std::string target, Headers headers, std::string body) {
  auto reply = http_request(port_, std::move(method), std::move(target), std::move(headers), std::move(body));
  EXPECT_TRUE(reply) << reply.error();
  return reply ? std::move(*reply) : HttpReply{};
}

HttpReply VenueTill::api(std::string method, std::string target, std::optional<std::string> body) {
  Headers headers = {{"Authorization", "Bearer " + token_}};
  // An empty string still counts as a body here and gets the header, while race treats it as no
  // body.
  if (body) headers.emplace_back("Content-Type", "application/json");
  return raw_request(std::move(method), std::move(target), std::move(headers), body.value_or(std::string()));
}

std::string VenueTill::error_body(std::string_view text) {
  return write_json(Json{{"error", text}, {"message", text}});
}

std::optional<TabEvent> VenueTill::next_window_event() {
  auto event = till_->next_event(10s);
  if (!event) return std::nullopt;
  // Window payloads name the tab "tabId", frames "tab_id". A payload that is no object gives an
  // empty id.
  return TabEvent{type_of_window_event(event->event),
                  event->payload.is_object() ? event->payload.value("tabId", "") : ""};
}

std::optional<TabEvent> VenueTill::next_frame() {
  auto text = ws_->read_text();
  if (!text) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which is no object, so
  // the next line reports the raw text as a type that matches no variant.
  const Json frame = Json::parse(*text, nullptr, false);
  if (!frame.is_object() || !frame.contains("data")) return TabEvent{"frame:" + *text, ""};
  // The frame must be written exactly as devices expect it.
  const std::string type = frame.value("type", "");
  const std::string tab_id = frame["data"].value("tab_id", "");
  // Rebuilding the text from the two values read catches extra keys, spacing and a different key
  // order. The ordered type is needed to keep "type" ahead of "data".
  EXPECT_EQ(*text, write_json(OrderedJson{{"type", type}, {"data", OrderedJson{{"tab_id", tab_id}}}}));
  return TabEvent{type, tab_id};
}

// Reads the whole list from the window queue, then the whole list from the socket: for A and B
// that is window A, window B, frame A, frame B. Order is checked within each queue, not between
// them. A missing event ends the check, a wrong one is recorded and reading goes on.
void VenueTill::expect_events(const std::vector<TabEvent>& events) {
  for (const auto& expected : events) {
    auto window = next_window_event();
    ASSERT_TRUE(window) << "no window event " << window_name(expected.type) << " " << expected.tab_id;
    EXPECT_EQ(window->type, expected.type);
    EXPECT_EQ(window->tab_id, expected.tab_id);
  }
  for (const auto& expected : events) {
    auto frame = next_frame();
    ASSERT_TRUE(frame) << "no frame " << expected.type << " " << expected.tab_id;
    EXPECT_EQ(frame->type, expected.type);
    EXPECT_EQ(frame->tab_id, expected.tab_id);
  }
}

void VenueTill::expect_announcements(const std::vector<Announcement>& expected) {
  for (const auto& announcement : expected) {
    auto event = till_->next_event(10s);
    ASSERT_TRUE(event) << "no window event " << announcement.window;
    EXPECT_EQ(event->event, announcement.window);
    EXPECT_EQ(write_json(event->payload), announcement.payload);
  }
  for (const auto& announcement : expected) {
    auto text = ws_->read_text();
    ASSERT_TRUE(text) << "no frame " << announcement.frame;
    EXPECT_EQ(*text, announcement.frame);
  }
}

// Reads the window queue only. Frames sent for the same changes stay unread and must be taken with
// expect_frames before a check that reads both queues.
void VenueTill::expect_window_events(const std::vector<std::pair<std::string, Json>>& events) {
  for (const auto& [name, payload] : events) {
    auto event = till_->next_event(10s);
    ASSERT_TRUE(event) << "no window event " << name << " " << payload.dump();
    EXPECT_EQ(event->event, name);
    // Compared as values, so key order does not matter here, unlike the text comparison in
    // expect_announcements.
    EXPECT_EQ(event->payload, payload) << name;
  }
}

void VenueTill::expect_frames(const std::vector<std::string>& frames) {
  for (const auto& expected : frames) {
    auto text = ws_->read_text();
    ASSERT_TRUE(text) << "no frame " << expected;
    EXPECT_EQ(*text, expected);
  }
}

void VenueTill::expect_no_events() {
  // Marking items of a tab that does not exist changes nothing and still
  // announces that tab, so it can stand as the marker.
  const std::string marker = "marker-" + std::to_string(++markers_);
  auto reply = api("POST", "/api/tabs/" + marker + "/mark-printed", R"({"itemIds":["none"]})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_events({{"TabUpdated", marker}});
}

Json VenueTill::tab_view(std::string_view tab_id) {
  auto reply = api("GET", "/api/tabs/" + std::string(tab_id));
  if (reply.status != 200) return Json();
  return Json::parse(reply.body);
}

Json VenueTill::db_value(std::string_view sql) {
  const Json rows = db_->rows(sql);
  // Indexing an empty constant array is undefined, so a result without rows or columns is caught
  // first.
  if (rows.empty() || rows[0].empty()) return Json();
  return rows[0][0];
}

}  // namespace tavolin::testing
