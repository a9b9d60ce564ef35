// The till started under a Turkish locale (LANG and LC_ALL tr_TR.UTF-8),
// where <cctype> lower-cases 'I' to 'I' and the decimal separator is a comma:
// headless, and with its real window, whose toolkit reads the locale from the
// environment. Header names, media types and SQL words fold by ASCII and
// numbers read and write as under "C", so every answer is the one the "C"
// locale gives.
#include "support/temp_dir.h"
#include "support/thread_locale.h"
#include "support/venue.h"
#include "support/venue_till.h"
#include "support/virtual_display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurkish = "tr_TR.UTF-8";

Json statement(std::string text) { return Json{{"sql", std::move(text)}, {"params", Json::array()}}; }
Json batch(std::vector<Json> list) { return Json{{"statements", Json(std::move(list))}}; }

class TurkishLocale : public VenueTill {
 protected:
  void SetUp() override {
    if (!ThreadLocale::available(kTurkish))
      GTEST_SKIP() << "the locale " << kTurkish << " is not installed (scripts/setup makes it)";
    make_programs();
    VenueTill::SetUp();
  }
  // The till's PATH holds one program, a system opener that cannot be run.
  void make_programs() {
    std::ofstream(programs_ / "xdg-open") << "#!/bin/sh\n";
    std::filesystem::permissions(programs_ / "xdg-open",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::vector<std::pair<std::string, std::string>> extra_env() const override {
    return {{"LANG", kTurkish}, {"LC_ALL", kTurkish}, {"PATH", programs_.path().string()}};
  }

  std::string native(std::string_view cmd, Json args) {
    return reply_text(till().call(cmd, std::move(args)));
  }

  // Upper-case header names and media types are the lower-case ones.
  void expect_headers_folded_as_ascii() {
    struct Case {
      std::string method, target;
      Headers headers;
      std::string body;
      unsigned status;
    };
    const std::string bearer = "Bearer " + token();
    const std::string tab = R"({"staffName":"Deniz"})";
    const std::vector<Case> cases = {
        {"GET", "/api/tabs", {{"Authorization", bearer}}, "", 200},
        {"GET", "/api/tabs", {{"AUTHORIZATION", bearer}}, "", 200},
        {"GET", "/api/tabs", {{"authorization", bearer}}, "", 200},
        {"GET", "/api/tabs", {}, "", 401},
        {"POST", "/api/tabs", {{"Authorization", bearer}, {"Content-Type", "application/json"}}, tab, 201},
        {"POST", "/api/tabs", {{"AUTHORIZATION", bearer}, {"CONTENT-TYPE", "APPLICATION/JSON"}}, tab, 201},
        {"POST",
         "/api/tabs",
         {{"Authorization", bearer}, {"Content-Type", "APPLICATION/JSON; CHARSET=UTF-8"}},
         tab,
         201},
        {"POST",
         "/api/tabs",
         {{"Authorization", bearer}, {"CONTENT-TYPE", "APPLICATION/VND.TILL+JSON"}},
         tab,
         201},
        {"POST", "/api/tabs", {{"Authorization", bearer}, {"CONTENT-TYPE", "TEXT/PLAIN"}}, tab, 415},
    };
    for (const Case& c : cases) {
      std::string shown = c.method + " " + c.target;
      for (const auto& [name, value] : c.headers) shown += " | " + name + ": " + value.substr(0, 24);
      const auto reply = raw_request(c.method, c.target, c.headers, c.body);
      EXPECT_EQ(reply.status, c.status) << shown << "\n" << reply.body;
    }
  }

  // SQL words in capitals are the same words: the reading and file-only
  // pragmas pass whatever their case.
  void expect_sql_words_folded_as_ascii() {
    EXPECT_EQ(native("exec_write_transaction", batch({statement("PRAGMA APPLICATION_ID = 7")})), "null");
    EXPECT_EQ(db_value("PRAGMA application_id"), 7);
    EXPECT_EQ(native("exec_write_transaction", batch({statement("pragma application_id = 8")})), "null");
    EXPECT_EQ(db_value("PRAGMA application_id"), 8);
    EXPECT_EQ(native("exec_write_transaction", batch({statement("PRAGMA INTEGRITY_CHECK")})), "null");
  }

  // libc's own texts in the till's answers read as under "C", not in
  // the user's language ("Erişim engellendi").
  void expect_os_error_texts_as_in_c() {
    EXPECT_EQ(reply_text(till().call_from(from("main"), "plugin:shell|open",
                                          {{"path", "https://tavolin.example/"}})),
              "error: Failed to start xdg-open: Permission denied (os error 13)");
  }

  // Numbers leave the till with a point, whatever the locale's separator.
  void expect_numbers_as_in_c() {
    const auto view = api("GET", "/api/tabs/tab-a");
    EXPECT_EQ(view.status, 200u) << view.body;
    EXPECT_EQ(view.body, kTabAView);
    auto begun = till().call("tx_begin");
    ASSERT_TRUE(begun) << begun.error();
    const Json token = std::get<Json>(*begun);
    EXPECT_EQ(native("tx_select",
                     Json{{"token", token},
                          {"sql", "SELECT 2.5 AS price, -0.125 AS change, CAST(1234.5 AS TEXT) AS text"},
                          {"params", Json::array()}}),
              R"([{"change":-0.125,"price":2.5,"text":"1234.5"}])");
    EXPECT_EQ(native("tx_rollback", Json{{"token", token}}), "null");
  }

 private:
  TempDir programs_;
};

TEST_F(TurkishLocale, HeadlessFoldsProtocolTextAsAsciiAndWritesNumbersAsInC) {
  expect_headers_folded_as_ascii();
  expect_sql_words_folded_as_ascii();
  expect_numbers_as_in_c();
  expect_os_error_texts_as_in_c();
}

// The same till with its window, on a virtual display of its own. The
// display outlives each test's till (the fixture's members go before the
// till does), so that the window ends as asked rather than with its display.
class TurkishLocaleWindow : public TurkishLocale {
 protected:
  static void TearDownTestSuite() {
    display_.reset();
    dir_.reset();
  }
  void SetUp() override {
#ifndef TAVOLIN_WINDOWED
    GTEST_SKIP() << "this build has no window (GTK 3 and WebKitGTK 4.1 were not found)";
#else
    if (!ThreadLocale::available(kTurkish))
      GTEST_SKIP() << "the locale " << kTurkish << " is not installed (scripts/setup makes it)";
    if (!find_program("Xvfb") || !find_program("dbus-daemon"))
      GTEST_SKIP() << "Xvfb and dbus-daemon are needed (scripts/setup installs them)";
    if (!display_) {
      dir_ = std::make_unique<TempDir>();
      auto display = VirtualDisplay::start(dir_->path(), 1024, 768);
      ASSERT_TRUE(display) << display.error();
      display_.emplace(std::move(*display));
    }
    make_programs();
    VenueTill::SetUp();
#endif
  }
  void adjust_start(TillOptions& options) const override {
    options.args = {};
    options.start_timeout = 60s;
    for (auto& setting : display_->till_env()) options.extra_env.push_back(std::move(setting));
#ifdef TAVOLIN_SANITIZED
    // The toolkit keeps its caches (fonts, themes, types) until the process
    // ends; leak reports of those say nothing about the till.
    options.extra_env.emplace_back("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
#endif
  }

  // The window is up: a headless till answers the state without "loaded".
  bool windowed() {
    auto state = till().window_op("main", "state");
    return state && state->is_object() && state->contains("loaded");
  }

 private:
  static inline std::unique_ptr<TempDir> dir_;
  static inline std::optional<VirtualDisplay> display_;
};

TEST_F(TurkishLocaleWindow, FoldsProtocolTextAsAsciiAndWritesNumbersAsInC) {
  ASSERT_TRUE(windowed()) << till().stderr_text();
  expect_headers_folded_as_ascii();
  expect_sql_words_folded_as_ascii();
  expect_numbers_as_in_c();
  expect_os_error_texts_as_in_c();

  // A lower-case "commit" is transaction control too: the batch is refused
  // and keeps nothing.
  ASSERT_EQ(native("exec_write_transaction",
                   batch({statement("CREATE TABLE batch_t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")})),
            "null");
  const std::string reply =
      native("exec_write_transaction",
             batch({statement("INSERT INTO batch_t (v) VALUES ('first')"), statement("commit"),
                    statement("INSERT INTO batch_t (v) VALUES (NULL)")}));
  EXPECT_TRUE(reply.starts_with("error: ")) << reply;
  EXPECT_EQ(db_value("SELECT count(*) FROM batch_t"), 0) << reply;
}

}  // namespace
}  // namespace tavolin::testing
