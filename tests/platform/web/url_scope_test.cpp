// The fetch's URL scope as the till grants it: http and https to any host,
// with or without a port, and nothing else.
#include "platform/web/url_scope.h"

#include "access_table.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

// Resolves the fetch command in the built access table instead of writing a scope by hand, so a
// change to the table's grant shows up in the cases that use it.
ScopeGrant granted_scope() {
  auto table = config::build_command_access_table();
  EXPECT_TRUE(table) << table.error();
  const AccessChecker checker({}, std::move(*table));
  auto grants = checker.resolve("plugin:http|fetch", {"main", "main", {}});
  EXPECT_TRUE(grants);
  return checker.scope_values(*grants, "http");
}

TEST(UrlScope, AdmitsHttpAndHttpsAndRefusesOtherSchemes) {
  const ScopeGrant scope = granted_scope();
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"http://example.com/", true},
      {"https://example.com/api/v1?x=1#f", true},
      {"http://192.168.1.20:8080/status", true},
      {"https://till.local:3443/", true},
      {"http://example.com:80/", true},
      // The shared address reader takes no credentials in a URL.
      {"https://user:pw@example.com/", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"ws://example.com:80/", false},
      {"data:text/plain,hi", false},
      {"tavolin://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto checked = check_scoped_url(c.url, scope);
    EXPECT_EQ(checked.has_value(), c.admitted) << c.url;
    // A refusal must quote the URL exactly as it was passed in, even when it is empty or cannot be
    // parsed.
    if (!checked) {
      EXPECT_EQ(checked.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
}

TEST(UrlScope, PortAndDenialRulesOfThePatterns) {
  ScopeGrant scope;
  // The last two entries are malformed, one a bare string and one with a number as its url. They
  // must match nothing and leave the valid patterns working.
  scope.allowed = {Json{{"url", "https://*.example.com"}}, Json{{"url", "http://*:8080"}}, Json("junk"),
                   Json{{"url", 3}}};
  // This host also fits the allowed *.example.com, so its case shows that a denial wins over an
  // allowance.
  scope.denied = {Json{{"url", "https://bad.example.com"}}};
  struct Case {
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://a.example.com/", true},
      {"https://a.example.com:8443/", false},
      {"https://bad.example.com/", false},
      {"https://example.org/", false},
      {"http://host:8080/", true},
      {"http://host:8081/", false},
      {"http://host/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_scoped_url(c.url, scope).has_value(), c.admitted) << c.url;
}

}  // namespace
}  // namespace tavolin::platform
