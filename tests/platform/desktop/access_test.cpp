// Label patterns, the classing of pages, and the check every call passes.
#include "platform/desktop/access.h"
#include "shell/plugin_access.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

TEST(LabelPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "", false},
      {"cust*", "customer-display", true},
      {"cust*", "cus", false},
      {"ma?n", "main", true},
      {"[mn]ain", "nain", true},
      {"[mn]ain", "sain", false},
      {"main", std::string("main\0x", 6), false},
  };
  for (const Case& c : cases) {
    auto pattern = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
    EXPECT_EQ(pattern->text(), c.pattern);
  }
}

TEST(LabelPattern, RefusesPatternsThatDoNotCompile) {
  for (std::string_view text : {"[main", "main\\", "a[]"}) EXPECT_FALSE(LabelPattern::compile(text)) << text;
}

TEST(PageOrigin, OnlyTheAssetOriginAndItsPathsAreTheOwn) {
  struct Case {
    std::string url;
    bool local;
  };
  const Case cases[] = {
      {"tavolin://localhost", true},
      {"tavolin://localhost/", true},
      {"tavolin://localhost/index.html", true},
      {"tavolin://localhost.example.com/", false},
      {"tavolin://localhostx", false},
      {"tavolin://localhost:8080/", false},
      {"http://localhost:1420/", false},
      {"https://example.com/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const PageOrigin origin = classify_page(c.url);
    EXPECT_EQ(origin.local, c.local) << c.url;
    EXPECT_EQ(origin.url, c.local ? "" : c.url) << c.url;
  }
}

CommandAccessTable one_grant_table() {
  CommandAccessTable table;
  CommandGrant grant;
  grant.windows.push_back(*LabelPattern::compile("main"));
  table.allowed["plugin:sql|execute"].push_back(grant);
  CommandGrant remote;
  remote.remote_url = *LabelPattern::compile("https://*.example.com/*");
  remote.webviews.push_back(*LabelPattern::compile("side"));
  table.allowed["plugin:os|arch"].push_back(remote);
  table.allowed["plugin:os|hostname"].push_back(grant);
  table.denied["plugin:os|hostname"].push_back(grant);
  return table;
}

TEST(AccessChecker, ResolvesByOriginLabelAndDenial) {
  const AccessChecker checker({}, one_grant_table());
  struct Case {
    std::string command;
    CallSender sender;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:sql|execute", {"main", "main", {}}, true},
      {"plugin:sql|execute", {"other", "main", {}}, false},  // the webview label is not a window label
      {"plugin:sql|execute", {"main", "main", {false, "https://a.example.com/x"}}, false},
      {"plugin:os|arch", {"main", "side", {false, "https://a.example.com/x"}}, true},
      {"plugin:os|arch", {"main", "side", {false, "https://example.org/x"}}, false},
      {"plugin:os|arch", {"main", "side", {}}, false},
      {"plugin:os|hostname", {"main", "main", {}}, false},  // denial wins over a grant
  };
  for (const Case& c : cases)
    EXPECT_EQ(checker.resolve(c.command, c.sender).has_value(), c.admitted) << c.command;
}

TEST(AccessChecker, DefaultGrantsNothing) {
  const AccessChecker checker;
  EXPECT_FALSE(checker.resolve("plugin:sql|execute", {"main", "main", {}}));
}

TEST(AdmitCall, RefusesWithTheNameAsSentAndKeepsAppCommandsToOwnPages) {
  const AccessChecker checker({}, one_grant_table());
  struct Case {
    std::string name;
    std::string window;
    std::string url;
    std::string refusal;  // empty: admitted
  };
  const Case cases[] = {
      {"plugin:sql|execute", "main", "tavolin://localhost/index.html", ""},
      {"plugin:sql|execute", "kitchen", "tavolin://localhost/index.html",
       "Command plugin:sql|execute not allowed by ACL"},
      {"plugin:shell|spawn", "main", "tavolin://localhost", "Command plugin:shell|spawn not allowed by ACL"},
      {"plugin:", "main", "tavolin://localhost", "Command plugin: not allowed by ACL"},
      // Application commands are not looked up: any window, but own pages only.
      {"tx_begin", "kitchen", "tavolin://localhost/", ""},
      {"tx_begin", "main", "https://evil.example/", "Command tx_begin not allowed by ACL"},
      {"get_pairing_code", "main", "http://localhost:1420/", "Command get_pairing_code not allowed by ACL"},
  };
  for (const Case& c : cases) {
    platform::CommandCall call;
    call.name = c.name;
    call.window = c.window;
    call.webview = c.window;
    call.url = c.url;
    auto admitted = shell::admit_call(checker, call);
    EXPECT_EQ(admitted ? std::string() : admitted.error(), c.refusal) << c.name << " from " << c.url;
  }
}

}  // namespace
}  // namespace tavolin::platform
