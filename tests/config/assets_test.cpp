// The embedded web assets: the table's entries, their compression and hash,
// the asset scheme's look-up with its fallbacks, and the security policy's
// absent headers on every answer.
#include "platform/desktop/assets.h"
#include "common/base64.h"
#include "context.h"
#include "platform/desktop/headless_app.h"
#include "platform/desktop/security_policy.h"
#include "support/png.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

namespace tavolin {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;

const fs::path kSource = fs::path(TAVOLIN_SOURCE_DIR) / "ui" / "web";
// The logo is compared with a file from the generated tree, while the page and the script come
// straight from the source tree.
const fs::path kGenerated = fs::path(TAVOLIN_GENERATED_DIR) / "dist";

// Gives the form a content security policy uses, quotes included. A SHA-256 digest is 32 bytes, or
// 44 characters in base64; with the 8 characters before it and the closing quote that makes 53,
// the length checked further down.
std::string quoted_sha256(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64_encode({digest, length}) + "'";
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetTable, HoldsTheThreeFilesInStoredOrderAsBrotliStreams) {
  struct Entry {
    std::string key;
    fs::path source;
  };
  const Entry expected[] = {
      {"/index.html", kSource / "index.html"},
      {"/app.js", kSource / "app.js"},
      {"/assets/tavolin-logo-CMqEFhPi.png", kGenerated / "assets" / "tavolin-logo-CMqEFhPi.png"},
  };
  const auto table = config::embedded_asset_table();
  const auto listed = table.list_assets();
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(listed.size(), std::size(expected));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].key, expected[i].key);
    // The stream header's window: the first bit set and the next three 5,
    // which is 17 + 5 = 22 bits.
    ASSERT_FALSE(listed[i].stored.empty());
    // Bits are read from the low end: 0x0b is 1011, so the first bit is 1 and the next three are
    // 101, which is 5. The mask drops the upper half of the byte, which is not part of the window.
    EXPECT_EQ(listed[i].stored[0] & 0x0f, 0x0b) << listed[i].key;
    const auto source = read_bytes(expected[i].source);
    ASSERT_FALSE(source.empty()) << expected[i].source;
    // Checked twice on purpose: first the raw stream through the decompressor, then the look-up by
    // key, which must hand out the decompressed bytes. An empty result compares unequal to the
    // source and fails.
    EXPECT_EQ(config::brotli_decompress(listed[i].stored), source) << listed[i].key;
    EXPECT_EQ(table.find_asset(expected[i].key), source) << listed[i].key;
  }
}

TEST(AssetTable, FilesAreWhatThePageLoads) {
  const auto table = config::embedded_asset_table();
  const auto index = text(*table.find_asset("/index.html"));
  EXPECT_TRUE(index.starts_with("<!doctype html>"));
  EXPECT_NE(index.find("src=\"./app.js\""), std::string::npos);
  const auto bundle = text(*table.find_asset("/app.js"));
  // The script refers to the logo by its full file name, so the name in the bundle and the key in
  // the table have to change together.
  EXPECT_NE(bundle.find("assets/tavolin-logo-CMqEFhPi.png"), std::string::npos);

  const auto logo = testing::read_png(*table.find_asset("/assets/tavolin-logo-CMqEFhPi.png"));
  ASSERT_TRUE(logo) << logo.error();
  EXPECT_EQ(logo->width, 640u);
  EXPECT_EQ(logo->height, 322u);
}

TEST(AssetTable, KeysMatchExactly) {
  const auto table = config::embedded_asset_table();
  for (std::string_view key : {"index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/app.js ",
                               "/assets/tavolin-logo.png", ""}) {
    EXPECT_FALSE(table.find_asset(key)) << key;
  }
}

TEST(AssetTable, TheOneGlobalHashIsThatOfTheServedBundle) {
  const auto table = config::embedded_asset_table();
  const auto bundle = *table.find_asset("/app.js");
  // A page that does not exist and an empty name get the same single hash, because it belongs to
  // the whole table and not to a page.
  for (std::string_view page : {"/index.html", "/other.html", ""}) {
    const auto hashes = table.page_csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, platform::PolicyHashKind::script);
    EXPECT_EQ(hashes[0].text.size(), 53u);
    // Taken over the decompressed script, because a browser hashes the text it receives and not
    // the stored stream.
    EXPECT_EQ(hashes[0].text, quoted_sha256(bundle));
  }
}

TEST(AssetTable, AStreamThatDoesNotDecodeYieldsNothing) {
  const auto stored = config::embedded_asset_table().list_assets()[0].stored;
  // Without its last byte the stream never reaches its end, so the output must be dropped rather
  // than returned in part.
  std::vector<std::uint8_t> cut(stored.begin(), stored.end() - 1);
  std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
  // Here the stream itself is complete, but a byte is left over. Input that is not used up
  // entirely counts as damaged.
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(config::brotli_decompress(cut));
  EXPECT_FALSE(config::brotli_decompress(trailing));
  EXPECT_FALSE(config::brotli_decompress(garbage));
  EXPECT_FALSE(config::brotli_decompress({}));

  // A table whose entry is damaged treats it as missing.
  const std::array<config::asset_data::StoredEntry, 1> damaged = {{{"/index.html", cut}}};
  // The key is present and its bytes are the shortened stream, so the look-up matches but decoding
  // fails, and the caller sees an empty result.
  const config::AssetTable table(damaged, {}, {});
  EXPECT_FALSE(table.find_asset("/index.html"));
}

TEST(AssetTable, ConcurrentLookUpsAgree) {
  const auto table = config::embedded_asset_table();
  const auto expected = table.find_asset("/app.js");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Four threads make 20 look-ups each, 80 in all, on one shared table without a lock.
        // Differences are counted in an atomic and judged once the threads are joined.
        if (table.find_asset("/app.js") != expected) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(AssetScheme, ServesEachKeyWithItsTypeAndFallsBackToTheLoader) {
  const auto table = config::embedded_asset_table();
  const auto policy = config::security_policy();
  struct Case {
    std::string target;
    std::string key;
    std::string content_type;
  };
  // A target without a file is answered with the loader page and not with an error, so a misspelt
  // path such as "/APP.JS" comes back as HTML. The expected key is what tells a real hit from the
  // fallback.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // ".html" appended
      {"/index.html?window=customer-display", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app.js/", "/app.js", "text/javascript"},  // one trailing "/" removed
      {"app.js", "/app.js", "text/javascript"},
      {"/%61pp.js", "/app.js", "text/javascript"},  // percent-decoded
      {"/assets/tavolin-logo-CMqEFhPi.png", "/assets/tavolin-logo-CMqEFhPi.png", "image/png"},
      {"/assets/tavolin-logo-CMqEFhPi.png#top", "/assets/tavolin-logo-CMqEFhPi.png", "image/png"},
      // The page's own navigation: no file, so the loader page.
      {"/tabs/12", "/index.html", "text/html"},
      {"/APP.JS", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = platform::serve_asset(table, policy, c.target);
    ASSERT_TRUE(served) << c.target << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.target;
    EXPECT_EQ(served->content_type, c.content_type) << c.target;
    // The body is compared with the file under the expected key, so a right key with the wrong
    // contents fails too.
    EXPECT_EQ(served->body, *table.find_asset(c.key)) << c.target;
    // No content security policy and no extra headers, on any answer.
    EXPECT_TRUE(served->headers.empty()) << c.target;
  }
}

TEST(AssetScheme, WithoutTheLoaderPageAPathNotFoundIsAnError) {
  const auto full = config::embedded_asset_table();
  const auto entries = full.list_assets();
  std::vector<config::asset_data::StoredEntry> without_index;
  for (const auto& entry : entries) {
    // Reuses the stored streams as they are and leaves out the loader page, which takes away the
    // fallback.
    if (entry.key != "/index.html") without_index.push_back({entry.key, entry.stored});
  }
  const config::AssetTable table(without_index, {}, {});
  const platform::SecurityPolicy policy;
  struct Case {
    std::string target;
    std::string error;
  };
  // The error names the path after clean-up, not the raw target: the leading slash and one
  // trailing slash are gone, percent escapes are decoded, and "/" has become index.html. A byte
  // that is not valid UTF-8, such as FF, appears as the replacement character EF BF BD.
  const Case cases[] = {
      {"/tabs/12", "asset not found: tabs/12"},
      {"/", "asset not found: index.html"},
      {"/caf%C3%A9/", "asset not found: caf\xC3\xA9"},
      {"/%FFx", "asset not found: \xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    auto served = platform::serve_asset(table, policy, c.target);
    ASSERT_FALSE(served) << c.target;
    EXPECT_EQ(served.error(), c.error);
  }
  // Losing the loader page affects just the paths that need it; a file that is present is still
  // served.
  EXPECT_TRUE(platform::serve_asset(table, policy, "/app.js"));
}

TEST(AssetScheme, APolicyWouldCarryTheHashesOnHtmlOnly) {
  // The till sets no policy; a shell given one adds the table's hashes to it.
  const auto table = config::embedded_asset_table();
  platform::SecurityPolicy policy;
  policy.csp = std::string("default-src 'self'; script-src 'self'");
  policy.headers = {{{"X-Frame-Options", "DENY"}}};
  auto page = platform::serve_asset(table, policy, "/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->headers.size(), 2u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  // script-src is the last directive of the policy, so the expected text is the policy followed by
  // a space and the hash.
  EXPECT_EQ(page->headers[0].second, "default-src 'self'; script-src 'self' " +
                                         std::string(table.page_csp_hashes("/index.html")[0].text));
  auto script = platform::serve_asset(table, policy, "/app.js");
  ASSERT_TRUE(script);
  // A script gets the policy's extra header but no Content-Security-Policy, hence one header here
  // against two on the page.
  ASSERT_EQ(script->headers.size(), 1u);
  EXPECT_EQ(script->headers[0].first, "X-Frame-Options");
}

TEST(SecurityPolicy, AsksForNoProtectionOfItsOwn) {
  const auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  const auto& policy = context->settings.security;
  EXPECT_FALSE(policy.csp);
  EXPECT_FALSE(policy.dev_csp);
  EXPECT_FALSE(policy.headers);
  EXPECT_FALSE(policy.freeze_prototype);
  EXPECT_EQ(policy.pattern, platform::InjectionPattern::brownfield);

  const auto script = platform::page_initialization_script(policy);
  EXPECT_EQ(script.find(platform::kFreezePrototypeScript), std::string::npos);
  EXPECT_NE(script.find(R"({"pattern":"brownfield"})"), std::string::npos);

  // The counterpart to the check above: with the switch on, the freeze script is found in the
  // text, which shows that its absence means something.
  platform::SecurityPolicy locked;
  locked.freeze_prototype = true;
  EXPECT_NE(platform::page_initialization_script(locked).find(platform::kFreezePrototypeScript),
            std::string::npos);
}

TEST(SecurityPolicy, TheShellServesTheContextsAssetsWithoutAPolicyHeader) {
  // Through the shell layer's interface, as a windowed shell would ask it.
  platform::HeadlessApp app([] { return std::filesystem::path("/nonexistent"); });
  // Before a context is adopted there are no assets at all, and the error repeats the target as
  // given: "/" and not index.html.
  EXPECT_EQ(app.fetch_asset("/").error(), "asset not found: /");
  auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context);
  // The context is moved into the app and must not be used here afterwards.
  app.adopt_context(std::move(*context));
  for (std::string_view target :
       {"/", "/index.html", "/app.js", "/assets/tavolin-logo-CMqEFhPi.png", "/tabs"}) {
    auto served = app.fetch_asset(target);
    ASSERT_TRUE(served) << target << ": " << served.error();
    EXPECT_TRUE(served->headers.empty()) << target;
  }
  EXPECT_EQ(app.fetch_asset("/app.js")->content_type, "text/javascript");
}

}  // namespace
}  // namespace tavolin
