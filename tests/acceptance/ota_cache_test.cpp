// The web-bundle commands of the real till binary, called over its command
// bridge, against a release-server double on 127.0.0.1.
#include "support/release_server.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tavolin::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every test has its own till process and release server. The expected folder is worked out from
// the till's root and not taken from the till, so that the till's own answer can be checked
// against it.
class OtaOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto till = TillProcess::start();
    // A fatal failure here makes GoogleTest skip the test body, so no test reaches a null `till_`.
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
    folder_ = till_->root() / "home" / ".cache" / "com.tavolin.epos" / "ota";
  }

  // The command's answer as "ok: {json}" or "error: {text}".
  std::string call(std::string_view command, Json args = Json::object()) {
    // The answer is dumped as JSON, so a text result keeps its quotes ("ok: \"2.6.8\"") and an
    // empty one reads "ok: null".
    auto result = till_->call(command, std::move(args));
    if (!result) return "error: " + result.error();
    return "ok: " + std::get<Json>(*result).dump();
  }

  // The name is joined without being normalised, so "../ota/app.js" reaches the till with its ".."
  // still in it.
  std::string in_folder(std::string_view name) const { return (folder_ / name).string(); }

  std::unique_ptr<TillProcess> till_;
  fs::path folder_;
  // Started as the fixture is constructed, before SetUp starts the till.
  std::unique_ptr<ReleaseServer> server_ = ReleaseServer::start();
};

TEST_F(OtaOverTheBridge, TheFolderIsUnderTheUsersCacheFolder) {
  EXPECT_EQ(call("ota_cache_dir"), "ok: " + Json(folder_.string()).dump());
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_NE(till_->stderr_text().find("[ota] cache_dir = " + folder_.string() + "\n"), std::string::npos)
      << till_->stderr_text();

  // A second run of the binary prints the bare JSON and a newline. The exact comparison also fails
  // if a log line strays onto standard output.
  auto printed = till_->run_again({"call", "ota_cache_dir"});
  EXPECT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, Json(folder_.string()).dump() + "\n");

  EXPECT_EQ(call("ota_native_version"), "ok: \"2.6.8\"");
}

TEST_F(OtaOverTheBridge, TheLoaderFetchesDownloadsAndReadsBack) {
  // Byte E9 is "é" in ISO-8859-1 and C3 A9 is the same letter in UTF-8, so the text must be
  // decoded by the charset in the header and not passed on as raw bytes.
  server_->serve("/ota-latest.json",
                 ReleaseReply::ok("{\"notes\":\"Caf\xE9\"}",
                                  {{"Content-Type", "application/json; charset=iso-8859-1"}}));
  server_->serve("/bundles/app-2.7.0.js", ReleaseReply::ok("console.log('2.7.0');"));
  // The download below asks for /latest.js, so it gets the bundle's text only if the redirect is
  // followed.
  server_->redirect("/latest.js", "/bundles/app-2.7.0.js");

  EXPECT_EQ(call("ota_fetch_text", {{"url", server_->url("/ota-latest.json")}}),
            "ok: " + Json("{\"notes\":\"Caf\xC3\xA9\"}").dump());
  ASSERT_EQ(call("ota_cache_dir"), "ok: " + Json(folder_.string()).dump());
  // False here and true after the download, which shows that the download made the file.
  EXPECT_EQ(call("ota_file_exists", {{"path", in_folder("app.js")}}), "ok: false");
  EXPECT_EQ(call("ota_download", {{"url", server_->url("/latest.js")}, {"destPath", in_folder("app.js")}}),
            "ok: null");
  EXPECT_EQ(call("ota_file_exists", {{"path", in_folder("app.js")}}), "ok: true");
  EXPECT_EQ(call("ota_read", {{"path", in_folder("app.js")}}), "ok: \"console.log('2.7.0');\"");
  EXPECT_EQ(call("ota_save", {{"path", in_folder("active.json")}, {"content", "{\"version\":\"2.7.0\"}"}}),
            "ok: null");
  // Read straight from the disk, so that ota_save is not judged by ota_read.
  EXPECT_EQ(contents(folder_ / "active.json"), "{\"version\":\"2.7.0\"}");
  // The log names the URL that was asked for, not the one the redirect led to.
  EXPECT_NE(till_->stderr_text().find("[ota] download url=" + server_->url("/latest.js") +
                                      " dest=" + in_folder("app.js") + "\n"),
            std::string::npos);
}

TEST_F(OtaOverTheBridge, RefusalsAreTheirTexts) {
  // Called first because the folder has to exist before the next line writes into it; an ofstream
  // that cannot open its file fails silently.
  ASSERT_EQ(call("ota_cache_dir"), "ok: " + Json(folder_.string()).dump());
  std::ofstream(folder_ / "app.js") << "running bundle";
  const std::string outside = (till_->root() / "outside.js").string();
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  // The ".." case names a file that does exist inside the folder, yet it is refused for its
  // spelling. The bare "app.js" fails although the folder holds a file of that name, so relative
  // names are not looked up there. The folder's own path counts as outside: a destination has to
  // be something within it.
  const std::vector<Case> cases = {
      {"ota_download",
       {{"url", server_->url("/missing.js")}, {"destPath", in_folder("app.js")}},
       "error: HTTP 404 Not Found"},
      {"ota_download",
       {{"url", server_->url("/x.js")}, {"destPath", outside}},
       "error: OTA path is outside the OTA cache"},
      {"ota_download",
       {{"url", "http://203.0.113.7/x.js"}, {"destPath", in_folder("x.js")}},
       "error: OTA URL not allowed: http://203.0.113.7/x.js"},
      {"ota_fetch_text", {{"url", "ota-latest.json"}}, "error: Invalid OTA URL: relative URL without a base"},
      {"ota_read", {{"path", in_folder("../ota/app.js")}}, "error: OTA path must not contain '..'"},
      {"ota_read", {{"path", "app.js"}}, "error: Invalid OTA path: No such file or directory (os error 2)"},
      {"ota_save",
       {{"path", folder_.string()}, {"content", "x"}},
       "error: OTA path is outside the OTA cache"},
      {"download_apk",
       {{"url", server_->url("/app.apk")}},
       "error: APK download is only supported on Android"},
      {"install_apk", {{"path", in_folder("app.apk")}}, "error: APK install is only supported on Android"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // The 404 was aimed at this file, so a failed download must leave the earlier bundle as it was.
  EXPECT_EQ(contents(folder_ / "app.js"), "running bundle");
  EXPECT_FALSE(fs::exists(outside));
  // /x.js and /app.apk are on this server too, so a refusal that came only after sending would add
  // to the count. The size is asserted before the first element is read.
  ASSERT_EQ(server_->requests().size(), 1u) << "only the allowed download with a good destination is sent";
  EXPECT_EQ(server_->requests()[0].target, "/missing.js");
}

}  // namespace
}  // namespace tavolin::testing
