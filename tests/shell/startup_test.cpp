// The till binary as the outside sees it: start-up state of the window
// "main", the late refocus, single instance, window destruction, `call` and
// the start-up stop without a home folder.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace tavolin::testing {
namespace {

Json main_state(TillProcess& till) {
  auto state = till.window_op("main", "state");
  EXPECT_TRUE(state) << state.error();
  return state.value_or(Json());
}

// Polls `main`'s state until `done` holds or the deadline passes.
Json poll_main_state(TillProcess& till, const std::function<bool(const Json&)>& done,
                     std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  Json state = main_state(till);
  while (!done(state) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    state = main_state(till);
  }
  return state;
}

TEST(Startup, MainIsFullscreenUndecoratedAndRefocusedOnceAfterTheDelay) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto started = std::chrono::steady_clock::now();

  Json state = main_state(**till);
  EXPECT_EQ(state["fullscreen"], true);
  EXPECT_EQ(state["decorations"], false);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["minimized"], false);
  EXPECT_EQ(state["focusRequests"], 0);
  if (std::chrono::steady_clock::now() - started < 1s) {
    EXPECT_EQ(state["foregroundRequests"], 1);
    EXPECT_EQ(state["webviewFocusRequests"], 1);
  }

  state = poll_main_state(
      **till, [](const Json& s) { return s["webviewFocusRequests"] == 2; }, 5s);
  EXPECT_EQ(state["foregroundRequests"], 2);
  EXPECT_EQ(state["webviewFocusRequests"], 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

  // Once only.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(main_state(**till)["foregroundRequests"], 2);
}

TEST(Startup, DataFolderAndSocketArePrivate) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  struct stat st {};
  ASSERT_EQ(::stat((*till)->data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(((*till)->data_dir() / "shell.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The database holds the token-signing secret. Started with a common umask
// on a folder someone made world-readable, the till still keeps the folder
// and every database file it makes to its own user.
TEST(Startup, DatabaseFilesItMakesArePrivateEvenInAWideFolder) {
  TempDir root;
  const auto data = TillProcess::data_dir_in(root.path());
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  TillOptions options;
  options.reuse_root = root.path();
  const mode_t before = ::umask(022);
  auto till = TillProcess::start(options);
  ::umask(before);
  ASSERT_TRUE(till) << till.error();
  ASSERT_TRUE(settle_server_state(**till)) << (*till)->stderr_text();
  run_cases(
      **till,
      {{"exec_write_transaction",
        {{"statements", Json::array({{{"sql", "CREATE TABLE kept (x)"}, {"params", Json::array()}},
                                     {{"sql", "INSERT INTO kept VALUES (1)"}, {"params", Json::array()}}})}},
        "null"}});

  const std::pair<std::filesystem::path, mode_t> cases[] = {
      {data, 0700},
      {data / "epos.db", 0600},
      {data / "epos.db-wal", 0600},
      {data / "epos.db-shm", 0600},
  };
  for (const auto& [path, mode] : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
}

// One line of the bridge must not end the till however deeply it nests; it is
// refused, and the next call is served on the same connection.
TEST(Startup, ALineNestedTooDeeplyIsRefusedAndTheTillServesOn) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  ASSERT_TRUE(t.send_raw_line(R"({"id":1,"cmd":"get_pairing_code","args":{"a":)" + deep + "}}\n"));
  EXPECT_EQ(t.read_raw_line(10s), R"({"error":"Malformed bridge line: nested more than 127 levels deep"})");
  EXPECT_EQ(t.window_op("main", "state").value_or(Json())["fullscreen"], true);

  // `call` reads its arguments with the same limit.
  const std::string args = R"({"a":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}";
  auto call = t.run_again({"call", "get_pairing_code", args});
  EXPECT_EQ(call.exit_code, 2);
  EXPECT_EQ(call.err, "JSON-ARGS is not JSON: recursion limit exceeded at line 1 column 132\n");
  EXPECT_FALSE(t.wait_exit(0ms));
}

TEST(Startup, SecondLaunchHandsOverAndBringsMainForward) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();

  auto second = (*till)->run_again({"--headless", "some", "argument"});
  EXPECT_EQ(second.exit_code, 0) << second.err;

  Json state = poll_main_state(
      **till, [](const Json& s) { return s["focusRequests"] == 1; }, 5s);
  EXPECT_EQ(state["focusRequests"], 1);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["minimized"], false);
  EXPECT_FALSE((*till)->wait_exit(0ms)) << "the first till must keep running";
}

TEST(Startup, StaleSocketFileIsReplaced) {
  auto first = TillProcess::start();
  ASSERT_TRUE(first) << first.error();
  (*first)->send_signal(SIGKILL);  // ends without removing its socket
  ASSERT_TRUE((*first)->wait_exit(5s));
  ASSERT_TRUE(std::filesystem::exists((*first)->data_dir() / "shell.sock"));

  // The next launch on the same folders becomes the till.
  TillOptions options;
  options.reuse_root = (*first)->root();
  auto second = TillProcess::start(options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->window_op("main", "state")->at("fullscreen"), true);
}

TEST(Startup, CallPrintsTheErrorOfAnUnknownCommand) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"call", "nope"}, 1, "Command nope not found\n"},
      {{"call", "Focus_webview", "{}"}, 1, "Command Focus_webview not found\n"},
      // Plug-in commands pass the access check first; a granted one that this
      // platform does not answer is named by its part after the bar.
      {{"call", "plugin:shell|spawn"}, 1, "Command plugin:shell|spawn not allowed by ACL\n"},
      {{"call", "plugin:tray|new"}, 1, "Command new not found\n"},
      {{"call", "plugin:sql|load"}, 1, "invalid args `db` for command `load`\n"},
      {{"call", "nope", "[1]"}, 2, "JSON-ARGS must be a JSON object\n"},
  };
  for (const auto& c : cases) {
    auto result = (*till)->run_again(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
    EXPECT_EQ(result.out, "") << c.args[1];
  }
}

TEST(Startup, CallWithoutRunningTillFails) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  ASSERT_TRUE((*till)->window_op("main", "destroy"));
  ASSERT_EQ((*till)->wait_exit(10s), 0);
  auto result = (*till)->run_again({"call", "nope"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("No running till"), std::string::npos) << result.err;
}

TEST(Startup, CustomerDisplayComesAndGoesWithoutEndingTheTill) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto& t = **till;
  EXPECT_EQ(t.window_op("customer-display", "state").error(), "Window customer-display not found");
  ASSERT_TRUE(t.window_op("customer-display", "open"));
  EXPECT_EQ(t.window_op("customer-display", "open").error(), "Window customer-display already exists");
  EXPECT_EQ(t.window_op("customer-display", "state")->at("fullscreen"), false);
  ASSERT_TRUE(t.window_op("customer-display", "destroy"));
  EXPECT_EQ(t.window_op("customer-display", "destroy").error(), "Window customer-display not found");
  EXPECT_FALSE(t.wait_exit(200ms));
  EXPECT_EQ(main_state(t)["fullscreen"], true);
}

TEST(Startup, DestroyingMainEndsWithCodeZero) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto answer = (*till)->window_op("main", "destroy");
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ((*till)->wait_exit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists((*till)->data_dir() / "shell.sock"));
}

TEST(Startup, TerminationSignalEndsTheTill) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  (*till)->send_signal(SIGTERM);
  EXPECT_EQ((*till)->wait_exit(10s), 0);
}

// However the till ends, its log says why, and then that it stopped and with
// which code: the reason line comes first.
struct EndingWay {
  const char* name;
  std::function<void(TillProcess&)> stop;
  int code;
  std::string why;
};

void PrintTo(const EndingWay& way, std::ostream* out) { *out << way.name; }

// One interrupt, taken before the next is sent: two sent at once may reach
// the till as one.
void interrupt(TillProcess& till) {
  till.send_signal(SIGINT);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (till.stderr_text().find("Interrupt received") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
}

const EndingWay kEndingWays[] = {
    {"WindowClosed", [](TillProcess& till) { (void)till.window_op("main", "destroy"); }, 0,
     "The window \"main\" was closed; stopping"},
    {"ProcessExit",
     [](TillProcess& till) {
       const Json page = {{"window", "main"}, {"url", "tavolin://localhost/index.html"}};
       (void)till.call_from(page, "plugin:process|exit", Json{{"code", 3}});
     },
     3, "Exit asked for with code 3; stopping"},
    {"Terminated", [](TillProcess& till) { till.send_signal(SIGTERM); }, 0, "Signal 15 received; stopping"},
    {"InterruptedTwice",
     [](TillProcess& till) {
       interrupt(till);
       till.send_signal(SIGINT);
     },
     0, "Second interrupt received; stopping"},
};

class Ending : public ::testing::TestWithParam<EndingWay> {};

TEST_P(Ending, TheLogSaysWhyAndWithWhichCode) {
  const EndingWay& way = GetParam();
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  way.stop(**till);
  EXPECT_EQ((*till)->wait_exit(10s), way.code);
  const std::string log = (*till)->stderr_text();
  const auto why = log.find(way.why);
  const auto stopped = log.find("Stopped with exit code " + std::to_string(way.code) + "\n");
  EXPECT_NE(why, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(why, stopped) << log;
}

INSTANTIATE_TEST_SUITE_P(EachWay, Ending, ::testing::ValuesIn(kEndingWays),
                         [](const ::testing::TestParamInfo<EndingWay>& info) { return info.param.name; });

TEST(Startup, StopsWithoutAnyHomeFolder) {
  TillOptions options;
  options.set_home = false;
  options.set_xdg_data_home = false;
  options.set_xdg_config_home = false;
  options.wait_for_bridge = false;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  auto code = (*till)->wait_exit(10s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE((*till)->stderr_text().find("Failed to resolve app data dir"), std::string::npos)
      << (*till)->stderr_text();
  EXPECT_NE((*till)->stderr_text().find("; stopping\n"), std::string::npos) << (*till)->stderr_text();
  EXPECT_NE((*till)->stderr_text().find("Stopped with exit code 1\n"), std::string::npos)
      << (*till)->stderr_text();
  EXPECT_FALSE(std::filesystem::exists((*till)->root() / "data"));
}

TEST(Startup, HomeStandsInForAnEmptyXdgDataHome) {
  TillOptions options;
  options.set_xdg_data_home = false;
  options.extra_env = {{"XDG_DATA_HOME", ""}};
  options.wait_for_bridge = false;
  auto till = TillProcess::start(options);
  ASSERT_TRUE(till) << till.error();
  auto socket = (*till)->root() / "home/.local/share/com.tavolin.epos/shell.sock";
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(socket)) << (*till)->stderr_text();
}

}  // namespace
}  // namespace tavolin::testing

namespace tavolin::testing {
namespace {

TEST(Startup, CommandsReachTheDispatcherOnTheWindowThread) {
  auto till = TillProcess::start();
  ASSERT_TRUE(till) << till.error();
  auto focus = (*till)->run_again({"call", "focus_webview"});
  EXPECT_EQ(focus.exit_code, 0) << focus.err;
  EXPECT_EQ(focus.out, "null\n");

  auto set = (*till)->call("set_persisted_identity", Json{{"key", "device_id"}, {"value", "till-7"}});
  ASSERT_TRUE(set) << set.error();
  auto get = (*till)->run_again({"call", "get_persisted_identity", R"({"key":"device_id"})"});
  EXPECT_EQ(get.out, "\"till-7\"\n") << get.err;
  struct stat st {};
  ASSERT_EQ(::stat(((*till)->config_dir() / "registry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The bridge's first commands as a page sends them the moment the till's
// socket accepts: the database pool is still being opened then, and a
// command that needs it is served once it is open, never refused for it.
Json first_statement(std::string sql) { return {{"sql", std::move(sql)}, {"params", Json::array()}}; }

// `TillProcess::start` connects again and again until the socket accepts and
// returns at once: each call below is on its way within microseconds of the
// bridge opening, before the till's start has opened the pool on the
// machines and builds where the opening takes longest.
TEST(FirstCommands, AreServedWhileTheDatabaseIsStillBeingOpened) {
  const Json write = {
      {"statements", Json::array({first_statement("CREATE TABLE IF NOT EXISTS first_writes (n)"),
                                  first_statement("INSERT INTO first_writes VALUES (1)")})}};
  // Each start sends one of the two first, alone: sent together, whichever
  // the pool's opening lets go first takes the writer lock.
  constexpr int kStarts = 6;
  for (int start = 0; start < kStarts; ++start) {
    const bool write_first = start % 2 == 0;
    SCOPED_TRACE("start " + std::to_string(start) + (write_first ? ", a write first" : ", tx_begin first"));
    TillOptions options;
    options.extra_env = {{"TAVOLIN_LAN_PORT", "0"}};
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    auto& t = **till;
    if (write_first) {
      EXPECT_EQ(reply_text(t.call("exec_write_transaction", write, 30s)), "null");
    }
    auto token = t.call("tx_begin", Json::object(), 30s);
    const Json* shown = token ? std::get_if<Json>(&*token) : nullptr;
    ASSERT_TRUE(shown != nullptr && shown->is_string()) << reply_text(token);
    run_cases(t, {{"tx_rollback", {{"token", *shown}}, "null"}});
    if (!write_first) {
      EXPECT_EQ(reply_text(t.call("exec_write_transaction", write, 30s)), "null");
    }
  }
}

}  // namespace
}  // namespace tavolin::testing
