#include "ota_updater/ota_url.h"

#include <gtest/gtest.h>

namespace tavolin::ota {
namespace {

constexpr std::string_view kHost = "releases.example.test";

// "" means allowed; otherwise the exact refusal.
struct Case {
  std::string url;
  std::string expected;
};

std::string refused(const std::string& url) { return "OTA URL not allowed: " + url; }

TEST(OtaUrl, AllowsOnlyTheReleaseHostLocalhostAndPrivateIpv4) {
  const std::vector<Case> cases = {
      {"http://localhost/ota-latest.json", ""},
      {"https://localhost:8443/app.js", ""},
      {"HTTP://LOCALHOST:1/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://127.255.255.254:9/x", ""},
      {"http://10.1.2.3/x", ""},
      {"https://172.16.0.1/x", ""},
      {"http://172.31.255.254/x", ""},
      {"http://192.168.1.20:5300/app.js?v=1#top", ""},
      {"http://user:secret@192.168.1.20/x", ""},
      {"https://releases.example.test/ota-latest.json", ""},
      {"https://RELEASES.example.test/app.js", ""},
      // Spellings the URL Standard reads as IPv4 count by that address.
      {"http://2130706433/x", ""},
      {"http://0x7f.1/x", ""},
      {"http://0177.0.0.1/x", ""},
      {"http://127.1/x", ""},
      {"http://%31%32%37.0.0.1/x", ""},
      {"http://0x0a000001/", ""},
      {"http://167772161/", ""},
      {"http://134744072/", refused("http://134744072/")},  // 8.8.8.8

      {"http://172.15.0.1/x", refused("http://172.15.0.1/x")},
      {"http://172.32.0.1/x", refused("http://172.32.0.1/x")},
      {"http://169.254.1.1/x", refused("http://169.254.1.1/x")},
      {"http://192.169.0.1/x", refused("http://192.169.0.1/x")},
      {"http://8.8.8.8/x", refused("http://8.8.8.8/x")},
      {"http://[::1]/x", refused("http://[::1]/x")},
      {"http://[::ffff:127.0.0.1]/x", refused("http://[::ffff:127.0.0.1]/x")},
      {"http://releases.example.test/app.js", refused("http://releases.example.test/app.js")},
      {"https://releases.example.test.evil.example/x",
       refused("https://releases.example.test.evil.example/x")},
      {"https://evil.example/x", refused("https://evil.example/x")},
      {"http://localhost./x", refused("http://localhost./x")},
      {"http://127.0.0.1.evil.example/x", refused("http://127.0.0.1.evil.example/x")},
      {"ftp://127.0.0.1/x", refused("ftp://127.0.0.1/x")},
      {"file:///etc/passwd", refused("file:///etc/passwd")},
      {"ws://localhost/x", refused("ws://localhost/x")},
      // An "@" after the allowed host: the host asked is evil.example.
      {"http://127.0.0.1:80@evil.example/x", refused("http://127.0.0.1:80@evil.example/x")},
      {"http://evil.example#@127.0.0.1/", refused("http://evil.example#@127.0.0.1/")},
      {"http://evil.example?@127.0.0.1/", refused("http://evil.example?@127.0.0.1/")},
      // The standard reads the host before the backslash, libcurl the one
      // after the "@": the two readings disagree, so the address is refused.
      {"http://127.0.0.1\\@evil.example/", refused("http://127.0.0.1\\@evil.example/")},
      // A name that maps to "localhost" only through international-domain
      // processing is not compared as one.
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/",
       refused(
           "http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/")},

      {"app.js", "Invalid OTA URL: relative URL without a base"},
      {"/ota/app.js", "Invalid OTA URL: relative URL without a base"},
      {"", "Invalid OTA URL: relative URL without a base"},
      {"127.0.0.1:80/x", "Invalid OTA URL: relative URL without a base"},
      {"http://", "Invalid OTA URL: empty host"},
      {"http://256.0.0.1/x", "Invalid OTA URL: invalid IPv4 address"},
      {"http://1.2.3.4.5/x", "Invalid OTA URL: invalid IPv4 address"},
      {"http://4294967296/x", "Invalid OTA URL: invalid IPv4 address"},
      {"http://10.0.0.09/x", "Invalid OTA URL: invalid IPv4 address"},
      {"http://localhost:99999/x", "Invalid OTA URL: invalid port number"},
      {"http://local<host/x", "Invalid OTA URL: invalid domain character"},
  };
  for (const Case& c : cases) {
    auto result = is_allowed_ota_url(c.url, kHost);
    if (c.expected.empty()) {
      EXPECT_TRUE(result) << c.url << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), c.expected) << c.url;
    }
  }
}

TEST(OtaUrl, TheReleaseHostIsTheBuildSetting) {
  EXPECT_FALSE(is_allowed_ota_url("https://releases.example.test/x", "other.example.test"));
  EXPECT_TRUE(is_allowed_ota_url("https://other.example.test/x", "other.example.test"));
}

}  // namespace
}  // namespace tavolin::ota
