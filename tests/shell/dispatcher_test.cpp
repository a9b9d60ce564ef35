/*
 * Sends commands to the dispatcher by name with Json arguments and checks the reply text, the
 * number of replies and whether the name was taken at all. A FakeApp stands in for the running
 * application, so no till process or real window is needed. One table of known commands drives the
 * tests that must hold for the full command set, while lists of cases fix the exact texts for
 * single commands. Arguments are decoded before a command's body runs, so an argument error shows
 * that the body was not reached.
 */
#include "shell/dispatcher.h"

#include "fake_app.h"
#include "platform/os/registry.h"
#include "shell/write_transaction.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace tavolin::shell {

using platform::CommandCall;
using platform::CommandResult;

namespace {

using testing::dispatch;
using testing::FakeApp;

// Every command with arguments it accepts, in the order its keys are read.
struct Known {
  // The name exactly as it is dispatched; the near-miss test also derives its wrong names from it.
  const char* name;
  // Must hold a value of an accepted kind for each required key, since the missing-key test erases
  // one key at a time and expects the complaint to be about that one.
  Json args;
  // Only the keys whose absence is refused. A key that may be left out stays off this list,
  // although `args` may still contain it.
  std::vector<const char*> keys;
};

// Built once, on first use, and shared by the tests that go through the full set. A new command
// needs an entry here, with its required keys, to be covered by them.
const std::vector<Known>& known_commands() {
  static const std::vector<Known> commands = {
      {"focus_webview", Json::object(), {}},
      {"get_local_server_url", Json::object(), {}},
      {"get_pairing_code", Json::object(), {}},
      {"get_paired_devices", Json::object(), {}},
      {"broadcast_pos_event", {{"event", {{"type", "CatalogueUpdated"}}}}, {"event"}},
      {"remove_paired_device", {{"deviceId", "d-1"}}, {"deviceId"}},
      {"get_persisted_identity", {{"key", "device_id"}}, {"key"}},
      {"set_persisted_identity", {{"key", "device_id"}, {"value", "till-1"}}, {"key", "value"}},
      {"delete_database", Json::object(), {}},
      {"prepare_diagnostics_snapshot_path", Json::object(), {}},
      {"read_diagnostics_snapshot", Json::object(), {}},
      {"db_write_lock_acquire", Json::object(), {}},
      {"db_write_lock_release", Json::object(), {}},
      {"exec_write_transaction", {{"statements", Json::array()}}, {"statements"}},
      {"tx_begin", Json::object(), {}},
      {"tx_execute",
       {{"token", "t"}, {"sql", "SELECT 1"}, {"params", Json::array()}},
       {"token", "sql", "params"}},
      {"tx_select",
       {{"token", "t"}, {"sql", "SELECT 1"}, {"params", Json::array()}},
       {"token", "sql", "params"}},
      {"tx_commit", {{"token", "t"}}, {"token"}},
      {"tx_rollback", {{"token", "t"}}, {"token"}},
      {"print_raw", {{"printerName", "Kitchen"}, {"data", {27, 64}}}, {"printerName", "data"}},
      {"list_printers", Json::object(), {}},
      {"scale_ports", Json::object(), {}},
      {"scale_open", {{"port", "COM3"}, {"baud", 9600}, {"events", 7}}, {"port", "baud", "events"}},
      {"scale_heartbeat", {{"id", 1}}, {"id"}},
      {"scale_close", {{"id", 1}}, {"id"}},
      {"ota_native_version", Json::object(), {}},
      {"ota_file_exists", {{"path", "a/index.html"}}, {"path"}},
      {"ota_read", {{"path", "a/index.html"}}, {"path"}},
      {"ota_save", {{"path", "a/index.html"}, {"content", "<html>"}}, {"path", "content"}},
      {"ota_download", {{"url", "https://u.example/x"}, {"destPath", "a/x"}}, {"url", "destPath"}},
      {"ota_fetch_text", {{"url", "https://u.example/x"}}, {"url"}},
      {"ota_cache_dir", Json::object(), {}},
      {"install_apk", {{"path", "x.apk"}}, {"path"}},
      {"download_apk", {{"url", "https://u.example/x.apk"}}, {"url"}},
      {"cctv_pair", {{"pairing", Json::object()}}, {}},  // left out, the pairing is null
      {"cctv_pairing", Json::object(), {}},
      {"cctv_request", {{"event", Json::object()}}, {}},  // left out, the event is null
      {"cctv_host_status", Json::object(), {}},
      {"cctv_host_install",
       {{"manifest", Json::object()}, {"enrolment", Json::object()}},
       {"manifest", "enrolment"}},
  };
  return commands;
}

// A fresh application and data folder for each test, so identity values, snapshots and queued
// window tasks do not carry over from one test to another.
class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
  // Takes its folder from `app_`, so it has to be declared after it; it is also destroyed before
  // it.
  testing::ScopedUserFolders folders_{app_->dir()};
};

TEST_F(DispatcherTest, EveryCommandIsAnsweredExactlyOnce) {
  // Pins the size of the table, so an entry dropped or added by accident is noticed here.
  ASSERT_EQ(known_commands().size(), 39u);
  for (const Known& command : known_commands()) {
    auto outcome = dispatch(app_, command.name, command.args);
    EXPECT_TRUE(outcome.dispatched) << command.name;
    // Only the count is checked, because the reply may well be an error: the transaction commands,
    // for instance, are sent a made-up token. No reply would leave the caller waiting, and two
    // would answer one call twice.
    EXPECT_EQ(outcome.replies, 1) << command.name << ": " << outcome.text();
  }
}

TEST_F(DispatcherTest, SynchronousCommandsReplyBeforeReturning) {
  // Commands that must have answered by the time dispatch_command returns. Those that need
  // arguments are sent an empty object, so for them the immediate answer is the refusal.
  const char* sync[] = {"focus_webview",          "get_local_server_url", "get_pairing_code",
                        "get_paired_devices",     "broadcast_pos_event",  "get_persisted_identity",
                        "set_persisted_identity", "delete_database",      "prepare_diagnostics_snapshot_path",
                        "db_write_lock_release"};
  for (const char* name : sync) {
    int replies = 0;
    // The call is built by hand here so that the counter can be read straight after dispatching,
    // with no waiting in between. The reply may refer to a local variable only because it comes
    // before the dispatch returns.
    CommandCall call{name, Json::object(), {}, [&](CommandResult) { ++replies; }, nullptr};
    EXPECT_TRUE(dispatch_command(app_, std::move(call)));
    EXPECT_EQ(replies, 1) << name;
  }
}

// Cleaning and reading a snapshot takes as long as the venue's database is
// large, so it never holds the window thread that dispatches it; its answer
// is the same.
TEST_F(DispatcherTest, TheDiagnosticsSnapshotIsReadOffTheDispatchingThread) {
  const std::filesystem::path snapshot = app_->dir() / "diagnostics-snapshot.db";
  struct Case {
    // No value means that no file is placed, which is different from an empty file.
    std::optional<std::string> file;
    std::string answer;
  };
  // Both cases end in an error, which gives a fixed text to compare: one fails for want of a file,
  // the other because its content is not a database.
  const Case cases[] = {
      {std::nullopt, "Failed to read snapshot: No such file or directory (os error 2)"},
      {std::string(4096, 'z'), "Failed to read snapshot: file is not a database"},
  };
  for (const Case& c : cases) {
    // A snapshot that could not be read is kept on disk, so each case clears the path before
    // setting up its own.
    std::filesystem::remove(snapshot);
    if (c.file) std::ofstream(snapshot) << *c.file;
    // Carries the replying thread's id together with the text. A promise accepts one value only,
    // so a second reply would raise an exception instead of passing unseen.
    std::promise<std::pair<std::thread::id, std::string>> replied;
    CommandCall call{"read_diagnostics_snapshot",
                     Json::object(),
                     {},
                     [&](CommandResult result) {
                       // The id has to be taken inside the reply; anywhere else it would name the
                       // test's own thread.
                       replied.set_value({std::this_thread::get_id(), result ? "<bytes>" : result.error()});
                     },
                     nullptr};
    ASSERT_TRUE(dispatch_command(app_, std::move(call)));
    auto answer = replied.get_future();
    // The wait is bounded, so a reply that never comes fails the test instead of blocking it.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.answer;
    auto [thread, text] = answer.get();
    // Different ids show that the work left the dispatching thread, which is the window thread in
    // the real program.
    EXPECT_NE(thread, std::this_thread::get_id()) << c.answer;
    EXPECT_EQ(text, c.answer);
  }
  // The last case leaves its unreadable file behind, so it is removed here.
  std::filesystem::remove(snapshot);
}

TEST_F(DispatcherTest, NearMissNamesAreLeftToTheBridge) {
  // The empty name, a leading space and a hyphen in place of the underscore; the loop adds a
  // capital first letter and a trailing space for each command.
  std::vector<std::string> names = {"", " focus_webview", "focus-webview"};
  for (const Known& command : known_commands()) {
    std::string upper = command.name;
    // Only the first letter changes, so focus_webview gives Focus_webview. A comparison that
    // ignored case would accept it.
    upper[0] = char(std::toupper(upper[0]));
    names.push_back(upper);
    names.push_back(std::string(command.name) + " ");
  }
  // Guards against a loop that added nothing: 3 fixed names and two for each of the 39 commands
  // make 81.
  ASSERT_GE(names.size(), 40u);
  for (const auto& name : names) {
    auto outcome = dispatch(app_, name, Json::object());
    // A refused name must also get no reply here, because the caller goes on to handle it;
    // answering as well would give that call two replies.
    EXPECT_FALSE(outcome.dispatched) << '"' << name << '"';
    EXPECT_EQ(outcome.replies, 0) << '"' << name << '"';
  }
}

TEST_F(DispatcherTest, EachMissingKeyIsNamed) {
  for (const Known& command : known_commands()) {
    for (const char* key : command.keys) {
      // Starts from the full arguments each time, so exactly one key is missing. For scale_open
      // this gives three rounds: without `port`, without `baud` and without `events`.
      Json args = command.args;
      args.erase(key);
      auto outcome = dispatch(app_, command.name, args);
      // The text names both the key and the command, so the expected string is put together from
      // the table and needs no list of its own.
      EXPECT_EQ(outcome.text(), std::string("error: invalid args `") + key + "` for command `" +
                                    command.name + "`: command " + command.name + " missing required key " +
                                    key);
    }
  }
}

// One command with its arguments and the complete reply expected, where a failure is written with
// "error: " in front.
struct Case {
  const char* command;
  Json args;
  std::string expected;  // outcome.text()
};

// The cases run in order against the same application, so an earlier one may affect a later one.
// EXPECT_ lets the rest run after a mismatch, and the arguments are printed because many cases
// share a command.
void run_cases(const std::shared_ptr<FakeApp>& app, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto outcome = dispatch(app, c.command, c.args);
    EXPECT_EQ(outcome.replies, 1) << c.command << " " << c.args.dump();
    EXPECT_EQ(outcome.text(), c.expected) << c.command << " " << c.args.dump();
  }
}

TEST_F(DispatcherTest, ValuesOfTheWrongKindAreRefusedWithTheReadersText) {
  // This is 2^64 - 1, beyond the largest signed 64-bit integer. It is kept as text because it goes
  // into both the parsed argument and the expected message.
  const std::string big = "18446744073709551615";
  // Two kinds of refusal are kept apart. A value of the wrong kind gives "invalid type", while a
  // number of the right kind outside the range gives "invalid value": 300 and -1 do not fit a
  // byte, and 2^64 - 1 does not fit an i64. Bytes to print must come as a list of numbers, so
  // base64 text is refused. For a bad statement the expected text is taken from
  // tx_statement_from_json itself, so this list checks only the words put around it.
  run_cases(
      app_,
      {
          {"get_persisted_identity",
           {{"key", 5}},
           "error: invalid args `key` for command `get_persisted_identity`: invalid type: integer `5`, expected a string"},
          {"get_persisted_identity",
           {{"key", nullptr}},
           "error: invalid args `key` for command `get_persisted_identity`: invalid type: null, expected a string"},
          {"set_persisted_identity",
           {{"key", "device_id"}, {"value", true}},
           "error: invalid args `value` for command `set_persisted_identity`: invalid type: boolean `true`, expected a string"},
          {"remove_paired_device",
           {{"deviceId", {1}}},
           "error: invalid args `deviceId` for command `remove_paired_device`: invalid type: sequence, expected a string"},
          {"scale_heartbeat",
           {{"id", "1"}},
           "error: invalid args `id` for command `scale_heartbeat`: invalid type: string \"1\", expected i64"},
          {"scale_heartbeat",
           {{"id", 1.5}},
           "error: invalid args `id` for command `scale_heartbeat`: invalid type: floating point `1.5`, expected i64"},
          {"scale_close", Json::parse("{\"id\":" + big + "}"),
           "error: invalid args `id` for command `scale_close`: invalid value: integer `" + big +
               "`, expected i64"},
          {"scale_open",
           {{"port", "COM3"}, {"baud", "9600"}, {"events", 1}},
           "error: invalid args `baud` for command `scale_open`: invalid type: string \"9600\", expected i64"},
          {"print_raw",
           {{"printerName", "P"}, {"data", "AQI="}},
           "error: invalid args `data` for command `print_raw`: invalid type: string \"AQI=\", expected a sequence"},
          {"print_raw",
           {{"printerName", "P"}, {"data", nullptr}},
           "error: invalid args `data` for command `print_raw`: invalid type: null, expected a sequence"},
          {"print_raw",
           {{"printerName", "P"}, {"data", {1, 300}}},
           "error: invalid args `data` for command `print_raw`: invalid value: integer `300`, expected u8"},
          {"print_raw",
           {{"printerName", "P"}, {"data", {-1}}},
           "error: invalid args `data` for command `print_raw`: invalid value: integer `-1`, expected u8"},
          {"print_raw",
           {{"printerName", "P"}, {"data", {"a"}}},
           "error: invalid args `data` for command `print_raw`: invalid type: string \"a\", expected u8"},
          {"tx_execute",
           {{"token", "t"}, {"sql", "S"}, {"params", Json::object()}},
           "error: invalid args `params` for command `tx_execute`: invalid type: map, expected a sequence"},
          {"exec_write_transaction",
           {{"statements", "x"}},
           "error: invalid args `statements` for command `exec_write_transaction`: invalid type: string \"x\", expected a sequence"},
          {"exec_write_transaction",
           {{"statements", {5}}},
           "error: invalid args `statements` for command `exec_write_transaction`: " +
               tx_statement_from_json(Json(5)).error()},
          {"cctv_pair",
           {{"pairing", "x"}},
           "error: invalid args `pairing` for command `cctv_pair`: invalid type: string \"x\", expected struct Pairing"},
          {"cctv_pair",
           {{"pairing", {1}}},
           "error: invalid args `pairing` for command `cctv_pair`: [0]: invalid type: integer `1`, expected a sequence at "
           "line 1 column 2"},
          {"cctv_host_install",
           {{"manifest", nullptr}, {"enrolment", Json::object()}},
           "error: invalid args `manifest` for command `cctv_host_install`: invalid type: null, expected struct Manifest"},
          {"cctv_host_install",
           {{"manifest", Json::object()}, {"enrolment", 2}},
           "error: invalid args `enrolment` for command `cctv_host_install`: invalid type: integer `2`, expected struct Enrolment"},
          // Any event reaches the request, which finds no pairing first.
          {"cctv_request", {{"event", "ping"}}, "error: Camera host is not paired"},
      });
}

TEST_F(DispatcherTest, NullOnlyWhereTheCommandTakesIt) {
  // For the two camera commands, null and a missing key give the same result. The request's error
  // comes from its body, which shows that its arguments were accepted; scale_close refuses null
  // while still decoding.
  run_cases(app_,
            {
                {"cctv_pair", {{"pairing", nullptr}}, "null"},
                {"cctv_pair", Json::object(), "null"},
                {"cctv_request", {{"event", nullptr}}, "error: Camera host is not paired"},
                {"cctv_request", Json::object(), "error: Camera host is not paired"},
                {"scale_close",
                 {{"id", nullptr}},
                 "error: invalid args `id` for command `scale_close`: invalid type: null, expected i64"},
            });
  // Any value reaches the event reader, null included; only absence is refused.
  auto outcome = dispatch(app_, "broadcast_pos_event", {{"event", nullptr}});
  // One reply must exist before its text is judged. The text itself is left open; it is enough
  // that it is not an argument error.
  ASSERT_EQ(outcome.replies, 1);
  EXPECT_EQ(outcome.text().find("invalid args"), std::string::npos) << outcome.text();
}

TEST_F(DispatcherTest, ArgumentsDecodeBeforeTheBodyAndUnknownKeysAreIgnored) {
  // install_apk shows the order: with a path it reports the platform, without one it reports the
  // missing key, so decoding came first. Closing scale 7, which was never opened, succeeds, while
  // a heartbeat for an id with no connection is an error. The surplus `value` sent to
  // get_persisted_identity is a number, yet no complaint follows, because keys a command does not
  // read are not checked.
  run_cases(
      app_,
      {
          {"ota_native_version", {{"extra", 1}}, "\"2.6.8\""},
          {"list_printers", Json::object(), "[]"},
          {"scale_ports", Json::object(), "[]"},
          {"install_apk", {{"path", "x.apk"}}, "error: APK install is only supported on Android"},
          {"download_apk", {{"url", "u"}}, "error: APK download is only supported on Android"},
          {"install_apk", Json::object(),
           "error: invalid args `path` for command `install_apk`: command install_apk missing required key path"},
          // No printer list and no port map in the data folder.
          {"print_raw",
           {{"printerName", "P"}, {"data", {0, 255}}},
           "error: OpenPrinterW failed: The printer name is invalid. (0x80070709)"},
          {"scale_heartbeat", {{"id", -3}}, "error: Scale connection has closed."},
          {"scale_close", {{"id", 7}}, "null"},
          {"get_persisted_identity", {{"key", "nope"}, {"value", 1}}, "error: Unknown identity key: nope"},
          // Arguments that are not an object carry no keys at all.
          {"get_persisted_identity", nullptr,
           "error: invalid args `key` for command `get_persisted_identity`: command get_persisted_identity missing required key key"},
      });
}

TEST_F(DispatcherTest, SetIdentityWithOnlyKeyLeavesTheRegistryAlone) {
  auto outcome = dispatch(app_, "set_persisted_identity", {{"key", "registered_device_id"}});
  EXPECT_EQ(outcome.text(),
            "error: invalid args `value` for command `set_persisted_identity`: command "
            "set_persisted_identity missing required key value");
  // The value must be absent and not merely empty: an empty text is what clearing the registration
  // stores, and a missing argument must not have that effect.
  EXPECT_EQ(platform::registry_read_string("Software\\Tavolin\\EPOS", "RegisteredDeviceId"), std::nullopt);
}

TEST_F(DispatcherTest, FocusWebviewRepliesBeforeTheFocusMoves) {
  auto outcome = dispatch(app_, "focus_webview");
  EXPECT_EQ(outcome.text(), "null");
  // The reply is already there, but the window has not been touched: the focus change waits in the
  // queue as a single task.
  EXPECT_EQ(app_->main_window().foreground_requests, 0);
  ASSERT_EQ(app_->queued_tasks(), 1u);
  // Runs the queued work on the test's own command, which makes the moment between reply and focus
  // visible. The task then brings the window forward and focuses the web view, once each.
  app_->run_window_tasks();
  EXPECT_EQ(app_->main_window().foreground_requests, 1);
  EXPECT_EQ(app_->main_window().webview_focus_requests, 1);
}

TEST_F(DispatcherTest, FocusWebviewRepliesNullWithoutAWindow) {
  // With the window closed there is nothing to focus, and the task must cope with that when it
  // runs; the reply is null all the same.
  app_->close_window("main");
  EXPECT_EQ(dispatch(app_, "focus_webview").text(), "null");
  app_->run_window_tasks();
  EXPECT_EQ(app_->main_window().webview_focus_requests, 0);
  // Once the window thread has stopped, queued work can no longer run, and the command still
  // answers null instead of reporting an error.
  app_->stop_window_thread();
  EXPECT_EQ(dispatch(app_, "focus_webview").text(), "null");
}

}  // namespace
}  // namespace tavolin::shell
