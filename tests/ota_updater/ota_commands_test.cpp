// The web-bundle commands against a release-server double on 127.0.0.1.
#include "ota_updater/ota_commands.h"

#include "support/async_test.h"
#include "support/release_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace tavolin::ota {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseReply;
using testing::ReleaseServer;
using testing::TempDir;

// Reads the file as raw bytes, with no newline translation. A file that cannot be opened also
// gives "", so a test that expects an empty file must check separately that it exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists whatever lies in the folder, subfolders included, so a leftover partial download shows up
// as an extra name. Directory iteration has no set order, hence the sort before tests compare with
// a literal list. A missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a new instance, and so its own temporary folder, its own captured diagnostics and
// its own plain HTTP double. Tests may change context_ freely, since nothing carries over to the
// next one.
class OtaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base path is copied into the closure, so the callback does not depend on temp_ when a
    // command calls it later.
    context_.cache_dir = [base = temp_.path() / "cache"]() -> std::expected<fs::path, std::string> {
      return base;
    };
    context_.release_host = "releases.example.test";
    // Stores each line as its own string, because the view need not outlive the call. The mutex
    // covers commands that run off the test's thread, as in the FIFO test.
    context_.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    // Has to come after cache_dir is set, since the folder is derived from that callback.
    auto dir = ota_dir(context_.cache_dir);
    ASSERT_TRUE(dir) << dir.error();
    // canonical() resolves symbolic links and throws if the path does not exist, so this step also
    // relies on ota_dir having made the folder. Paths built from folder_ stay in resolved form
    // even where the temporary directory is reached through a link.
    folder_ = fs::canonical(*dir);
  }

  // Joining does not normalise: dest("../ota/app.js") keeps its "..", which the path checks need
  // to see. An absolute name would replace the folder altogether.
  std::string dest(std::string_view name) const { return (folder_ / name).string(); }
  // Returns a copy made under the lock, so a caller can inspect it while commands still add lines.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The TLS double and a context that trusts its authority.
  std::unique_ptr<ReleaseServer> start_tls() {
    auto certificates = testing::make_test_certificates();
    certificates.write_ca(temp_.path() / "test-ca.pem");
    // This changes the fixture's shared context, so every later request in the test trusts the
    // authority until ca_file is reset. The file is written first, so the path already names a
    // readable certificate.
    context_.http.ca_file = temp_.path() / "test-ca.pem";
    return ReleaseServer::start(certificates);
  }

  TempDir temp_;
  OtaContext context_;
  fs::path folder_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Started by the member initialiser, so it is already listening when SetUp runs. Being declared
  // last, it is destroyed first, before the folder and the captured lines go away.
  std::unique_ptr<ReleaseServer> server_ = ReleaseServer::start();
};

TEST_F(OtaCommands, FetchTextDecodesByTheAnswersCharset) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string text;
  };
  // In order: a Latin-1 E9 becomes the UTF-8 pair C3 A9; no content type means UTF-8; an unknown
  // label falls back to UTF-8; a leading byte order mark is dropped; a lone E9 declared as UTF-8
  // turns into the replacement character EF BF BD rather than failing; an empty body gives empty
  // text.
  const std::vector<Case> cases = {
      {{{"Content-Type", "application/json; charset=ISO-8859-1"}},
       "{\"n\":\"caf\xE9\"}",
       "{\"n\":\"caf\xC3\xA9\"}"},
      {{}, "{\"n\":\"caf\xC3\xA9\"}", "{\"n\":\"caf\xC3\xA9\"}"},
      {{{"Content-Type", "application/json; charset=x-no-such-label"}}, "caf\xC3\xA9", "caf\xC3\xA9"},
      {{{"Content-Type", "application/json"}}, "\xEF\xBB\xBF{\"v\":1}", "{\"v\":1}"},
      {{{"Content-Type", "text/plain; charset=utf-8"}}, "caf\xE9", "caf\xEF\xBF\xBD"},
      {{{"Content-Type", "text/plain; charset=windows-1252"}}, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path of its own for each case keeps the answers apart. The counter starts at 0, which is
    // why the first diagnostic line names /manifest-0.json.
    const std::string path = "/manifest-" + std::to_string(n++) + ".json";
    server_->serve(path, ReleaseReply::ok(c.body, c.headers));
    auto text = fetch_text_blocking(context_, server_->url(path));
    ASSERT_TRUE(text) << path << ": " << text.error();
    // The answer is a Json string holding the text, not the parsed document, even when the body is
    // itself JSON.
    EXPECT_EQ(*text, Json(c.text)) << path;
  }
  EXPECT_EQ(lines().front(), "[ota] fetch_text url=" + server_->url("/manifest-0.json"));
}

TEST_F(OtaCommands, AnUnsuccessfulStatusIsItsCodeAndStandardPhrase) {
  // 599 has no standard phrase and gets a placeholder. 304, and a 302 without a location, are
  // reported as errors too: there is nowhere to follow them to.
  const std::vector<std::pair<ReleaseReply, std::string>> cases = {
      // The phrase is the standard one, not the server's.
      {ReleaseReply::status_of(404, "Gone Fishing", "<h1>missing</h1>"), "HTTP 404 Not Found"},
      {ReleaseReply::status_of(500, "", "boom"), "HTTP 500 Internal Server Error"},
      {ReleaseReply::status_of(503), "HTTP 503 Service Unavailable"},
      {ReleaseReply::status_of(418), "HTTP 418 I'm a teapot"},
      {ReleaseReply::status_of(599), "HTTP 599 <unknown status code>"},
      {ReleaseReply::status_of(304), "HTTP 304 Not Modified"},
      {ReleaseReply::status_of(302, "Found", "no location"), "HTTP 302 Found"},
  };
  // The temporary stream closes at the end of the statement, so the old bundle is on disk before
  // the first download tries to replace it.
  std::ofstream(folder_ / "app.js") << "the bundle that runs";
  for (const auto& [reply, expected] : cases) {
    server_->serve("/app.js", reply);
    auto fetched = fetch_text_blocking(context_, server_->url("/app.js"));
    ASSERT_FALSE(fetched) << expected;
    EXPECT_EQ(fetched.error(), expected);
    auto downloaded = download_blocking(context_, server_->url("/app.js"), dest("app.js"));
    ASSERT_FALSE(downloaded) << expected;
    EXPECT_EQ(downloaded.error(), expected);
    // Checked inside the loop, since a later refusal could hide damage done by an earlier one. The
    // single name also shows that no partial file stayed behind.
    EXPECT_EQ(contents(folder_ / "app.js"), "the bundle that runs") << expected;
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"app.js"}) << expected;
  }
}

TEST_F(OtaCommands, DownloadStoresTheBodyInTheFolder) {
  // The explicit length carries the embedded NUL; without it the string would stop after the
  // newline. The count is 16 bytes up to the newline, the NUL, the FF, 11 bytes of text, and the
  // literal's own closing NUL, 30 in all.
  const std::string bundle = std::string("console.log(1);\n\0\xFF binary too", 30);
  server_->serve("/bundles/app-2.7.0.js", ReleaseReply::ok(bundle, {{"Content-Type", "text/javascript"}}));
  std::ofstream(folder_ / "app-2.7.0.js") << "older";
  auto done = download_blocking(context_, server_->url("/bundles/app-2.7.0.js"), dest("app-2.7.0.js"));
  ASSERT_TRUE(done) << done.error();
  // A successful download answers with null; the bytes go to the file alone.
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_EQ(contents(folder_ / "app-2.7.0.js"), bundle);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"app-2.7.0.js"});
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "GET");
  EXPECT_EQ(lines().front(),
            "[ota] download url=" + server_->url("/bundles/app-2.7.0.js") + " dest=" + dest("app-2.7.0.js"));

  // An empty body is still a success and must leave a file. Existence is checked on its own
  // because contents() gives "" for a missing file as well.
  server_->serve("/empty.js", ReleaseReply::ok(""));
  ASSERT_TRUE(download_blocking(context_, server_->url("/empty.js"), dest("empty.js")));
  EXPECT_TRUE(fs::exists(folder_ / "empty.js"));
  EXPECT_EQ(contents(folder_ / "empty.js"), "");
}

TEST_F(OtaCommands, ChecksComeBeforeAnyTrafficAndAnyFile) {
  // Beside the cache folder but still within the test's temporary folder, so even a wrong write
  // would be cleared away with it.
  const std::string outside = (temp_.path() / "outside.js").string();
  struct Case {
    std::string url;
    std::string dest;
    std::string error;
  };
  // The first two cases have both a bad address and a bad path, and the address error wins, which
  // fixes the order of the checks. The fourth path would lead back into the folder, yet any ".."
  // is refused as written. The last names the folder itself, which does not count as being inside
  // it.
  const std::vector<Case> cases = {
      {"http://8.8.8.8/app.js", outside, "OTA URL not allowed: http://8.8.8.8/app.js"},
      {"app.js", "../app.js", "Invalid OTA URL: relative URL without a base"},
      {server_->url("/app.js"), outside, "OTA path is outside the OTA cache"},
      {server_->url("/app.js"), dest("../ota/app.js"), "OTA path must not contain '..'"},
      {server_->url("/app.js"), "app.js", "Invalid OTA path: No such file or directory (os error 2)"},
      {server_->url("/app.js"), dest("missing-folder/app.js"),
       "Invalid OTA path: No such file or directory (os error 2)"},
      {server_->url("/app.js"), folder_.string(), "OTA path is outside the OTA cache"},
  };
  // Served for real, so a download that slipped past the checks would succeed and show up in the
  // request list.
  server_->serve("/app.js", ReleaseReply::ok("bundle"));
  for (const Case& c : cases) {
    auto done = download_blocking(context_, c.url, c.dest);
    ASSERT_FALSE(done) << c.url << " " << c.dest;
    EXPECT_EQ(done.error(), c.error) << c.url << " " << c.dest;
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(names_in(folder_).empty());
  EXPECT_EQ(lines().size(), cases.size()) << "each download says what it was asked, refused or not";

  // The release host is only the front part of this name. Comparing by prefix would accept it, so
  // the whole host has to match.
  auto fetched = fetch_text_blocking(context_, "https://releases.example.test.evil.example/ota-latest.json");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(),
            "OTA URL not allowed: https://releases.example.test.evil.example/ota-latest.json");
}

TEST_F(OtaCommands, ABodyCutShortLeavesTheOldFileAndNoPartialOne) {
  // The status is a good one and the failure comes while the body is being read, so the error must
  // not look like an HTTP status message.
  server_->serve("/app.js", ReleaseReply::ok(std::string(100000, 'x')).cut());
  std::ofstream(folder_ / "app.js") << "the bundle that runs";
  auto done = download_blocking(context_, server_->url("/app.js"), dest("app.js"));
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().starts_with("HTTP")) << done.error();
  EXPECT_EQ(contents(folder_ / "app.js"), "the bundle that runs");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"app.js"});
}

TEST_F(OtaCommands, AnAnswerPastItsBoundIsRefusedAndNothingKept) {
  // Both bounds are inclusive and separate: 1000 bytes of text pass and 1001 fail, while a
  // 4000-byte download passes and 100000 bytes fail.
  context_.max_text_bytes = 1000;
  context_.max_download_bytes = 4000;
  server_->serve("/manifest.json", ReleaseReply::ok(std::string(1000, 'm')));
  server_->serve("/big.json", ReleaseReply::ok(std::string(1001, 'm')));
  server_->serve("/app.js", ReleaseReply::ok(std::string(4000, 'x')));
  server_->serve("/big.js", ReleaseReply::ok(std::string(100000, 'x')));

  auto at_bound = fetch_text_blocking(context_, server_->url("/manifest.json"));
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->get<std::string>().size(), 1000u);
  auto past = fetch_text_blocking(context_, server_->url("/big.json"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "OTA response larger than 1000 bytes");

  ASSERT_TRUE(download_blocking(context_, server_->url("/app.js"), dest("app.js")));
  std::ofstream(folder_ / "big.js") << "the bundle that runs";
  auto too_big = download_blocking(context_, server_->url("/big.js"), dest("big.js"));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "OTA response larger than 4000 bytes");
  EXPECT_EQ(contents(folder_ / "big.js"), "the bundle that runs");
  // app.js is the accepted download and big.js the older file seeded above. A third name would be
  // a leftover of the refused one.
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"app.js", "big.js"}));
}

TEST_F(OtaCommands, RedirectsAreFollowedUpToTen) {
  // /hop/N redirects to /hop/N-1 (relative from 5 down), /hop/0 is the bundle.
  for (int n = 1; n <= 11; ++n) {
    const std::string next = "/hop/" + std::to_string(n - 1);
    // Hops 6 to 11 use absolute addresses and 1 to 5 bare paths, with 302 on odd hops and 301 on
    // even ones, so one chain covers both forms and both codes.
    server_->redirect("/hop/" + std::to_string(n), n <= 5 ? next : server_->url(next), n % 2 ? 302 : 301);
  }
  server_->serve("/hop/0", ReleaseReply::ok("bundle after the hops"));

  ASSERT_TRUE(download_blocking(context_, server_->url("/hop/10"), dest("app.js")));
  EXPECT_EQ(contents(folder_ / "app.js"), "bundle after the hops");
  // Ten redirects plus the final bundle make 11 requests. Starting from /hop/11 needs an eleventh
  // redirect, one past the limit.
  EXPECT_EQ(server_->requests().size(), 11u);

  auto too_many = download_blocking(context_, server_->url("/hop/11"), dest("other.js"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "Number of redirects hit maximum amount");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"app.js"});

  // Nothing is served at the target, so the error reported is that of the last hop, not the 307
  // that led there.
  server_->redirect("/moved.json", "/gone.json", 307);
  auto gone = fetch_text_blocking(context_, server_->url("/moved.json"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "HTTP 404 Not Found");
}

// Every hop of a redirect is held to the address rule that the first address
// passed: an allowed server cannot hand the request on to a refused one.
TEST_F(OtaCommands, ARedirectToARefusedAddressIsNotFollowed) {
  const std::string port = std::to_string(server_->port());
  // Reusing the double's port on other addresses shows that the host decides, not the port.
  const std::vector<std::string> refused = {
      "http://[::1]:" + port + "/",
      "http://8.8.8.8/app.js",
      "http://releases.example.test/app.js",  // the release host over plain http
      "http://169.254.1.1:" + port + "/app.js",
  };
  server_->serve("/app.js", ReleaseReply::ok("bundle"));
  for (const std::string& target : refused) {
    server_->redirect("/redir", target);
    // The request list grows over the whole test, so each round counts from here: one first hop
    // for the fetch and one for the download make two.
    const std::size_t before = server_->requests().size();
    auto fetched = fetch_text_blocking(context_, server_->url("/redir"));
    ASSERT_FALSE(fetched) << target;
    EXPECT_EQ(fetched.error(), "OTA URL not allowed: " + target);
    auto downloaded = download_blocking(context_, server_->url("/redir"), dest("app.js"));
    ASSERT_FALSE(downloaded) << target;
    EXPECT_EQ(downloaded.error(), "OTA URL not allowed: " + target);
    EXPECT_EQ(server_->requests().size(), before + 2) << "only the allowed first hops were asked";
  }
  EXPECT_TRUE(names_in(folder_).empty());

  // An allowed hop, spelt another way, is still followed.
  server_->redirect("/redir", "http://localhost:" + port + "/app.js");
  auto followed = fetch_text_blocking(context_, server_->url("/redir"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed, Json("bundle"));
}

TEST_F(OtaCommands, HttpsIsVerifiedAndNeverLeftForPlainHttp) {
  auto tls = start_tls();
  tls->serve("/ota-latest.json", ReleaseReply::ok("{\"version\":\"2.7.0\"}"));
  auto fetched = fetch_text_blocking(context_, tls->url("/ota-latest.json"));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, Json("{\"version\":\"2.7.0\"}"));

  // Up from http to https is followed.
  server_->redirect("/ota-latest.json", tls->url("/ota-latest.json"));
  auto upgraded = fetch_text_blocking(context_, server_->url("/ota-latest.json"));
  ASSERT_TRUE(upgraded) << upgraded.error();

  // Down from https to http is not, and the plain server hears nothing.
  server_->serve("/app.js", ReleaseReply::ok("downgraded"));
  tls->redirect("/app.js", server_->url("/app.js"));
  // The upgrade above already went through the plain server, so its list is not empty here. The
  // comparison is with this count, not with zero.
  const std::size_t plain_requests = server_->requests().size();
  auto downgraded = download_blocking(context_, tls->url("/app.js"), dest("app.js"));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error(), "Redirect from https to http refused: " + server_->url("/app.js"));
  EXPECT_EQ(server_->requests().size(), plain_requests);
  EXPECT_FALSE(fs::exists(folder_ / "app.js"));

  // Without the test authority the server's certificate is not trusted.
  context_.http.ca_file.reset();
  auto untrusted = fetch_text_blocking(context_, tls->url("/ota-latest.json"));
  ASSERT_FALSE(untrusted);
  // Only one word of the message is compared, not its whole text.
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(OtaCommands, CommandsRunAsTasks) {
  server_->serve("/ota-latest.json", ReleaseReply::ok("{}"));
  auto fetched = testing::run_sync(ota_fetch_text(context_, server_->url("/ota-latest.json")));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, Json("{}"));

  // Later steps read this file back, so the save has to succeed before they mean anything.
  ASSERT_TRUE(testing::run_sync(ota_save(context_, dest("active.json"), "{\"v\":\"2.7.0\"}")));
  auto exists = testing::run_sync(ota_file_exists(context_, dest("active.json")));
  // A failed command falls back to a null Json here, which equals neither true nor false nor a
  // string, so an error fails the comparison instead of passing for an answer.
  EXPECT_EQ(exists.value_or(Json()), Json(true));
  auto missing = testing::run_sync(ota_file_exists(context_, dest("nope.json")));
  EXPECT_EQ(missing.value_or(Json()), Json(false));
  auto read = testing::run_sync(ota_read(context_, dest("active.json")));
  EXPECT_EQ(read.value_or(Json()), Json("{\"v\":\"2.7.0\"}"));

  // E9 opens a three-byte UTF-8 sequence that never continues. A fetched body has such a byte
  // replaced, but reading a stored file refuses it.
  std::ofstream(folder_ / "latin1.js", std::ios::binary) << "caf\xE9";
  auto bad = testing::run_sync(ota_read(context_, dest("latin1.js")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to read: stream did not contain valid UTF-8");
  auto refused = testing::run_sync(ota_save(context_, "app.js", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid OTA path: No such file or directory (os error 2)");
  // A folder with the target's name passes the path checks, so the refusal comes from the write
  // itself and carries the system's own error text.
  fs::create_directory(folder_ / "dir.js");
  auto unsaved = testing::run_sync(ota_save(context_, dest("dir.js"), "x"));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), "Failed to save: Is a directory (os error 21)");

  auto dir = testing::run_sync(ota_cache_dir(context_));
  ASSERT_TRUE(dir) << dir.error();
  // Built from temp_.path() and not from folder_: the command answers with the path as configured,
  // without resolving links.
  EXPECT_EQ(*dir, Json((temp_.path() / "cache" / "ota").string()));
  EXPECT_EQ(lines().back(), "[ota] cache_dir = " + (temp_.path() / "cache" / "ota").string());
  EXPECT_EQ(ota_native_version("2.6.8"), Json("2.6.8"));
}

// The system reads a name only up to a NUL, so a name holding one would
// reach another file than the one checked: every command that takes a name
// refuses it before anything is read, written or fetched.
TEST_F(OtaCommands, ANameHoldingNulIsRefusedBeforeAnythingIsTouched) {
  std::ofstream(folder_ / "active.json", std::ios::binary) << "{\"version\":\"2.7.0\"}";
  server_->serve("/app.js", ReleaseReply::ok("bundle"));
  const std::string nul = "OTA path must not contain a NUL character";
  // The length of 5 keeps the leading NUL in the string. Cut at the NUL, this name is the existing
  // active.json, while the next one is a file that does not exist yet, so both overwriting and
  // creating are covered.
  const std::string saved_over = dest("active.json") + std::string("\0.bak", 5);
  const std::string fresh = dest("fresh.js") + std::string("\0.txt", 5);
  struct Case {
    std::string what;
    std::function<OtaResult()> call;
  };
  // The first save carries empty text: if it got through to active.json, the file would be emptied
  // and the contents check at the end would fail.
  const std::vector<Case> cases = {
      {"save over", [&] { return testing::run_sync(ota_save(context_, saved_over, "")); }},
      {"save new", [&] { return testing::run_sync(ota_save(context_, fresh, "x")); }},
      {"read", [&] { return testing::run_sync(ota_read(context_, saved_over)); }},
      {"exists", [&] { return testing::run_sync(ota_file_exists(context_, saved_over)); }},
      {"download", [&] { return download_blocking(context_, server_->url("/app.js"), fresh); }},
      {"download over", [&] { return download_blocking(context_, server_->url("/app.js"), saved_over); }},
  };
  for (const Case& c : cases) {
    auto answer = c.call();
    // dump() is evaluated only when the assertion fails, that is, when the answer does hold a
    // value.
    ASSERT_FALSE(answer) << c.what << ": " << answer->dump();
    EXPECT_EQ(answer.error(), nul) << c.what;
  }
  EXPECT_EQ(contents(folder_ / "active.json"), "{\"version\":\"2.7.0\"}");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"active.json"});
  EXPECT_TRUE(server_->requests().empty());
}

// A FIFO (or a device) placed in the folder would hold a read or a write
// for as long as nobody opens its other end; both refuse it at once and
// leave it as it was.
TEST_F(OtaCommands, OnlyRegularFilesAreReadOrWritten) {
  const fs::path fifo = folder_ / "app.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string what;
    std::function<OtaResult()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read", [&] { return read_blocking(context_, fifo.string()); }, "Failed to read: not a regular file"},
      // No reader: the system's own refusal, given at once.
      {"save", [&] { return save_blocking(context_, fifo.string(), "x"); },
       "Failed to save: No such device or address (os error 6)"},
  };
  for (const Case& c : cases) {
    // Off the test's thread, so a command that waits on the FIFO fails the
    // test at the guard rather than hanging it.
    auto answer = std::make_shared<std::promise<OtaResult>>();
    // Taken before the thread starts. The promise is shared with the thread, so it stays alive if
    // the test gives up first, and a future from a promise does not wait in its destructor as one
    // from std::async would.
    auto future = answer->get_future();
    // Detached rather than joined, since joining a thread stuck on the FIFO would hang the test
    // just the same.
    std::thread([answer, call = c.call] { answer->set_value(call()); }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.what;
    auto result = future.get();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }

  // With a reader at the other end the save still refuses, and the reader
  // sees nothing written.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // With O_NONBLOCK, opening the read end returns at once although no writer exists. The
  // descriptor has to stay open during the save, because its presence is what lets a non-blocking
  // open for writing succeed.
  ASSERT_GE(reader, 0);
  auto with_reader = save_blocking(context_, fifo.string(), "x");
  ASSERT_FALSE(with_reader);
  // The text differs from the case without a reader: there opening already fails, here the file
  // type is what gets refused.
  EXPECT_EQ(with_reader.error(), "Failed to save: not a regular file");
  char byte = 0;
  // 0 means no writer is left and -1 that no data is waiting; either will do. A result of 1 would
  // mean the save had put its byte into the FIFO.
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  struct stat info {};
  // lstat looks at the entry itself without following a link, so it would notice if the save had
  // replaced the FIFO with something else.
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace tavolin::ota
