// The command access table the till is built with: its keys, its grants and
// the fetch scope, and what the checker made from it admits and refuses.
#include "access_table.h"
#include "context.h"

#include <gtest/gtest.h>

#include <map>

namespace tavolin {
namespace {

using platform::CallSender;
using platform::PageOrigin;

// Built on the first call and shared by the tests after that, which read it through a const
// reference.
const platform::CommandAccessTable& table() {
  static const platform::CommandAccessTable built = [] {
    auto made = config::build_command_access_table();
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }();
  return built;
}

// Calls table() while it is being initialised, so the table is complete first and, as statics are
// destroyed in reverse order, outlives the checker.
const platform::AccessChecker& checker() {
  static const platform::AccessChecker made({}, table());
  return made;
}

// A default PageOrigin stands for the till's own page; the foreign sender further down sets the
// origin explicitly.
CallSender own_page(std::string window) { return CallSender{window, window, PageOrigin{}}; }

TEST(CommandAccessTable, HoldsEveryKeyOnceInByteOrderWithItsGrantCount) {
  const auto& allowed = table().allowed;
  // The per-plugin figures below add up to these totals: 113 keys and 126 grants. The 13
  // additional grants are 8 for path, 2 for sql, 2 for window and 1 for http. Adding or removing a
  // command means changing the totals and its plugin's row together.
  ASSERT_EQ(allowed.size(), 113u);
  EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");
  std::size_t grants = 0;
  std::map<std::string, std::pair<std::size_t, std::size_t>> per_plugin;  // keys, grants
  std::string previous;
  for (const auto& [key, list] : allowed) {
    // Strictly less, so a repeated key fails as well as a misplaced one. The empty starting value
    // sorts before any key.
    EXPECT_LT(previous, key);
    previous = key;
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Takes what lies between the 7-character prefix and the bar: in "plugin:app|bundle_type" the
    // bar is at 10, so 3 characters from 7 give "app".
    const std::string plugin = key.substr(7, key.find('|') - 7);
    per_plugin[plugin].first += 1;
    per_plugin[plugin].second += list.size();
    grants += list.size();
  }
  EXPECT_EQ(grants, 126u);
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"app", {7, 7}}, {"event", {4, 4}},  {"http", {5, 6}},    {"image", {5, 5}},     {"menu", {22, 22}},
      {"os", {7, 7}},  {"path", {8, 16}},  {"process", {2, 2}}, {"resources", {1, 1}}, {"shell", {1, 1}},
      {"sql", {4, 6}}, {"tray", {11, 11}}, {"updater", {4, 4}}, {"webview", {5, 5}},   {"window", {27, 29}},
  };
  EXPECT_EQ(per_plugin, expected);
  EXPECT_TRUE(allowed.contains("plugin:app|" + std::string(config::kShellVersionCommand)));
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().global_scopes.empty());
  EXPECT_FALSE(table().app_commands_subject);
}

TEST(CommandAccessTable, EveryGrantIsForTheOwnPagesOfBothWindows) {
  for (const auto& [key, list] : table().allowed) {
    for (const auto& grant : list) {
      EXPECT_FALSE(grant.remote_url) << key;
      ASSERT_EQ(grant.windows.size(), 2u) << key;
      EXPECT_EQ(grant.windows[0].text(), "customer-display") << key;
      EXPECT_EQ(grant.windows[1].text(), "main") << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      // Compares addresses, not contents, to tell which position the grant has in the list. This
      // works because the loop variable is a reference into that list.
      EXPECT_EQ(grant.scope.has_value(), key == "plugin:http|fetch" && &grant == &list[1]) << key;
    }
    if (list.size() == 2 && key != "plugin:http|fetch") {
      // A second grant for the same command merely repeats the first. Fetch is left out because
      // its two grants differ in scope.
      EXPECT_EQ(list[0], list[1]) << key;
    }
  }
}

TEST(CommandAccessTable, FetchCarriesItsUrlScopeOnItsSecondGrant) {
  auto grants = checker().resolve("plugin:http|fetch", own_page("main"));
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_FALSE((*grants)[0].scope);
  EXPECT_EQ((*grants)[1].scope, std::optional<std::uint64_t>(1));
  ASSERT_EQ(table().command_scopes.size(), 1u);
  // The grant itself holds just a scope number; this call turns the numbers of the resolved grants
  // into URL entries. The vectors compare in sequence, so the order of the entries counts too.
  const auto values = checker().scope_values(*grants, "http");
  const std::vector<Json> expected = {Json{{"url", "http://*:*"}}, Json{{"url", "https://*:*"}},
                                      Json{{"url", "http://*"}}, Json{{"url", "https://*"}}};
  EXPECT_EQ(values.allowed, expected);
  EXPECT_TRUE(values.denied.empty());
}

TEST(CommandAccessTable, AdmitsOnlyGrantedNamesFromTheTwoWindows) {
  struct Case {
    std::string command;
    std::string window;
    std::size_t grants;  // 0: refused
  };
  // Many refused rows are near misses of granted ones: other letter case, a longer window name, a
  // trailing space, no command after the plugin. They pin down that names are matched exactly.
  const Case cases[] = {
      {"plugin:sql|execute", "main", 1},
      {"plugin:sql|execute", "customer-display", 1},
      {"plugin:path|join", "main", 2},
      {"plugin:window|available_monitors", "customer-display", 2},
      {"plugin:webview|create_webview_window", "main", 1},
      {"plugin:window|close", "main", 1},
      {"plugin:sql|execute", "Main", 0},
      {"plugin:sql|execute", "main2", 0},
      {"plugin:sql|execute", "customer-display-2", 0},
      {"plugin:sql|execute", "", 0},
      {"plugin:shell|spawn", "main", 0},
      {"plugin:shell|execute", "main", 0},
      {"plugin:shell|stdin_write", "main", 0},
      {"plugin:shell|kill", "main", 0},
      {"plugin:os|hostname", "main", 0},
      {"plugin:window|show", "main", 0},
      {"plugin:window|set_focus", "customer-display", 0},
      {"plugin:webview|set_webview_focus", "main", 0},
      {"plugin:SQL|execute", "main", 0},
      {"plugin:sql|execute ", "main", 0},
      {"plugin:sql", "main", 0},
      {"tx_begin", "main", 0},
  };
  for (const Case& c : cases) {
    // A refusal has no grant list and is counted as 0, so one number covers both outcomes.
    auto grants = checker().resolve(c.command, own_page(c.window));
    EXPECT_EQ(grants ? grants->size() : 0u, c.grants) << c.command << " from " << c.window;
  }
}

TEST(CommandAccessTable, RefusesEveryCommandToAPageThatIsNotTheOwn) {
  // The window name is one that holds grants, so the origin alone must cause the refusal.
  const CallSender foreign{"main", "main", PageOrigin{false, "https://example.com/"}};
  for (const auto& [key, list] : table().allowed) EXPECT_FALSE(checker().resolve(key, foreign)) << key;
}

TEST(CommandAccessTable, IsWhatTheBuiltContextChecksWith) {
  auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  // The context builds its own table, so contents are compared rather than identity.
  EXPECT_EQ(context->access.table().allowed, table().allowed);
  EXPECT_EQ(context->access.table().command_scopes, table().command_scopes);
}

}  // namespace
}  // namespace tavolin
