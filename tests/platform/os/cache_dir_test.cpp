/*
 * Runs resolve_app_cache_dir over pairs of XDG and home values: an absolute XDG folder wins, while
 * an unset, empty or relative one falls back to .cache under the home folder.
 */
#include "platform/os/paths.h"

#include <gtest/gtest.h>

namespace tavolin::platform {
namespace {

TEST(AppCacheFolder, FollowsTheXdgRule) {
  using std::nullopt;
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::optional<std::string> cache;  // nullopt: fails
  };
  const Case cases[] = {
      {"/x", "/h", "/x/com.tavolin.epos"},      {nullopt, "/h", "/h/.cache/com.tavolin.epos"},
      {"", "/h", "/h/.cache/com.tavolin.epos"}, {"relative", "/h", "/h/.cache/com.tavolin.epos"},
      {"/x", nullopt, "/x/com.tavolin.epos"},   {nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    auto cache = resolve_app_cache_dir(c.xdg, c.home);
    std::string label =
        std::string(c.xdg.value_or("<unset>")) + "|" + std::string(c.home.value_or("<unset>"));
    // An expected path that is unset means the call must fail, with a text naming both variables.
    if (c.cache) {
      ASSERT_TRUE(cache) << label;
      EXPECT_EQ(cache->string(), *c.cache) << label;
    } else {
      ASSERT_FALSE(cache) << label;
      EXPECT_EQ(cache.error(), "No home folder known: neither XDG_CACHE_HOME nor HOME is set");
    }
  }
}

}  // namespace
}  // namespace tavolin::platform
