// Web addresses and semantic versions as the configuration parses them.
#include "platform/web/web_address.h"
#include "platform/web/semver.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

TEST(WebAddress, ParsesAbsoluteAddresses) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::string written;
  };
  // Scheme and host come out in lower case, and an empty path becomes "/". The 443 is the https
  // default, so the port reads as absent and is left out of the written form. A mailto address has
  // no host, and what follows the colon is its path.
  const Case cases[] = {
      {"http://localhost:1420", "http", "localhost", 1420, "/", "http://localhost:1420/"},
      {"HTTPS://Tavolin.Example:443/a?b#c", "https", "tavolin.example", std::nullopt, "/a",
       "https://tavolin.example/a?b#c"},
      {"mailto:till@tavolin.example", "mailto", std::nullopt, std::nullopt, "till@tavolin.example",
       "mailto:till@tavolin.example"},
      {"asset://localhost/x", "asset", "localhost", std::nullopt, "/x", "asset://localhost/x"},
  };
  for (const auto& c : cases) {
    auto address = parse_web_address(c.text);
    ASSERT_TRUE(address) << c.text << ": " << address.error();
    EXPECT_EQ(address->scheme, c.scheme) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->path, c.path) << c.text;
    EXPECT_EQ(address->text(), c.written) << c.text;
  }
  // 65536 is one more than a 16-bit port can hold. The https address without slashes has a scheme
  // that needs a host but gives none.
  for (std::string_view bad :
       {"", "index.html", "index.html?window=main", "/x", "1http://a", "http://", "http://a:65536",
        "http://a:x", "http://a b", "https:tavolin.example", "http://user:pw@a"}) {
    EXPECT_FALSE(parse_web_address(bad)) << bad;
  }
}

TEST(SemVer, ParsesAndPrintsBack) {
  for (std::string_view text :
       {"2.6.8", "0.0.0", "1.2.3-rc.1", "1.2.3+build.5", "1.2.3-alpha-1+001", "18446744073709551615.0.0"}) {
    // Each number may use the full 64 bits: 18446744073709551615 is 2^64 - 1 and parses, while the
    // same number plus one is among the refused texts below.
    auto version = parse_semver(text);
    ASSERT_TRUE(version) << text << ": " << version.error();
    EXPECT_EQ(version->text(), text);
  }
  EXPECT_EQ(*parse_semver("2.6.8"), (SemVer{2, 6, 8, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1")->pre, "rc.1");
  // Leading zeros are refused in the three numbers and in a numeric pre-release part such as
  // "-01", yet the build part "+001" above is accepted.
  for (std::string_view bad : {"", "2", "2.6", "2.6.8.0", "v2.6.8", "02.6.8", "2.06.8", "2.6.8-", "2.6.8+",
                               "2.6.8-01", "2.6.8-a..b", "2.6.8 ", "18446744073709551616.0.0", "2.6.x"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavolin::platform
