// The event, window, webview, path, OS information, process and shell
// plug-ins as the page reaches them over the bridge of the real till: each
// one's main path, a refusal from a window or page the table does not grant,
// and bad arguments.
#include "support/temp_dir.h"
#include "support/till_fixture.h"
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

namespace tavolin::testing {
namespace {

// One call and the exact reply it must get. The tables below are lists of these, and their order
// can matter because the calls share one till.
struct Case {
  Json sender;
  std::string cmd;
  // Written as {} in a table this is a JSON null, which run() turns into an empty object before
  // the call.
  Json args;
  std::string reply;
};

// Gives each test its own till on its own folder. Windows, events and the process itself change as
// a test goes on, so later steps in a test build on earlier ones.
class PluginCommands : public ::testing::Test {
 protected:
  // Kept apart from SetUp so that a derived fixture can start the till with other options.
  // `reuse_root` is overwritten whatever the caller passes, because tests look for the till's
  // folders under root_. On failure till_ stays null.
  void start(TillOptions options = {}) {
    options.reuse_root = root_.path();
    auto till = TillProcess::start(options);
    ASSERT_TRUE(till) << till.error();
    till_ = std::move(*till);
  }
  void SetUp() override { start(); }
  // Prints what the till wrote to stderr, for failed tests only; till_ is null when it never
  // started.
  void TearDown() override {
    if (HasFailure() && till_) std::cerr << till_->stderr_text();
  }

  std::string call(const Json& sender, std::string_view cmd, Json args = Json::object()) {
    return reply_text(till_->call_from(sender, cmd, std::move(args)));
  }
  // Makes the calls in order on the same till. EXPECT rather than ASSERT lets the rest run after a
  // mismatch, and the message names the command, arguments and sender.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(call(c.sender, c.cmd, c.args.is_null() ? Json::object() : c.args), c.reply)
          << c.cmd << " " << c.args.dump() << " from " << c.sender.dump();
    }
  }
  // The page in "main" always does the asking. The label is only a default: the options replace
  // it, and the visibility test opens other windows through here too.
  std::string open_customer_display(Json options = {{"label", "customer-display"}}) {
    return call(from("main"), "plugin:webview|create_webview_window", {{"options", std::move(options)}});
  }

  // Declared before till_ so that the folder outlives the till that uses it.
  TempDir root_;
  std::unique_ptr<TillProcess> till_;
};

// The order of steps carries this test: open with a given geometry, read it back, close, then open
// again with the defaults.
TEST_F(PluginCommands, WindowsAreReadFromTheModelAndTheCustomerDisplayIsOpenedByThePage) {
  EXPECT_EQ(call(from("main"), "plugin:window|get_all_windows"), R"(["main"])");
  EXPECT_EQ(open_customer_display({{"label", "customer-display"},
                                   {"url", "index.html?window=customer-display"},
                                   {"title", "Customer display"},
                                   {"width", 1024},
                                   {"height", 768},
                                   {"x", 1920},
                                   {"y", 0}}),
            "null");
  // Asks the shell directly, without a page command, so the window must exist there and not just
  // in the replies to the page.
  auto state = till_->window_op("customer-display", "state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["fullscreen"], false);

  // Some rows depend on earlier ones. The customer display was opened last and so has the focus,
  // which makes "main" unfocused; is_maximized is false, then true after the toggle between the
  // two reads. The webview position is 0,0 although the window sits at 1920,0, so it is counted
  // from the window and not from the screen.
  run({
      {from("main"), "plugin:window|get_all_windows", {}, R"(["customer-display","main"])"},
      {from("main"),
       "plugin:webview|get_all_webviews",
       {},
       R"([{"label":"customer-display","windowLabel":"customer-display"},{"label":"main","windowLabel":"main"}])"},
      // Without a label a command works on the caller's own window.
      {from("customer-display"), "plugin:window|title", {}, R"("Customer display")"},
      {from("main"), "plugin:window|title", {}, R"("Tavolin EPOS")"},
      {from("main"), "plugin:window|title", {{"label", "customer-display"}}, R"("Customer display")"},
      {from("customer-display"), "plugin:window|inner_size", {}, R"({"height":768,"width":1024})"},
      {from("customer-display"), "plugin:window|outer_position", {}, R"({"x":1920,"y":0})"},
      {from("customer-display"), "plugin:webview|webview_size", {}, R"({"height":768,"width":1024})"},
      {from("customer-display"), "plugin:webview|webview_position", {}, R"({"x":0,"y":0})"},
      {from("main"), "plugin:window|inner_size", {}, R"({"height":800,"width":1280})"},
      // Set-up made "main" full-screen and undecorated.
      {from("main"), "plugin:window|is_fullscreen", {}, "true"},
      {from("main"), "plugin:window|is_decorated", {}, "false"},
      {from("customer-display"), "plugin:window|is_decorated", {}, "true"},
      {from("customer-display"), "plugin:window|is_focused", {}, "true"},
      {from("main"), "plugin:window|is_focused", {}, "false"},
      {from("main"), "plugin:window|is_visible", {}, "true"},
      {from("main"), "plugin:window|is_minimized", {}, "false"},
      {from("main"), "plugin:window|is_enabled", {}, "true"},
      {from("main"), "plugin:window|is_resizable", {}, "true"},
      {from("main"), "plugin:window|is_always_on_top", {}, "false"},
      {from("main"), "plugin:window|theme", {}, R"("light")"},
      {from("main"), "plugin:window|scale_factor", {}, "1.0"},
      {from("main"), "plugin:window|is_maximized", {}, "false"},
      {from("main"), "plugin:window|internal_toggle_maximize", {}, "null"},
      {from("main"), "plugin:window|is_maximized", {}, "true"},
      // The headless shell has no display and so no monitor.
      {from("main"), "plugin:window|available_monitors", {}, "[]"},
      {from("main"), "plugin:window|primary_monitor", {}, "null"},
      {from("main"), "plugin:window|current_monitor", {}, "null"},
      {from("main"), "plugin:webview|internal_toggle_devtools", {}, "null"},
  });

  // Closing the customer display leaves the till running.
  EXPECT_EQ(call(from("customer-display"), "plugin:window|close"), "null");
  EXPECT_EQ(call(from("main"), "plugin:window|get_all_windows"), R"(["main"])");
  // A closed window is gone for the shell as well, so asking for its state is an error.
  EXPECT_FALSE(till_->window_op("customer-display", "state"));
  // Closing has freed the label; while the window was open the same request would be refused as
  // already existing.
  EXPECT_EQ(open_customer_display(), "null");
  // No size was given this time, so 800 by 600 is the default, and the 1024 by 768 of the closed
  // window has not been kept.
  EXPECT_EQ(call(from("customer-display"), "plugin:window|inner_size"), R"({"height":600,"width":800})");
}

// A window the page asks for hidden stays hidden, to the page and in the
// shell's record, until the shell is asked to show it; one given no
// `visible` is shown.
TEST_F(PluginCommands, AWindowDefinedHiddenStaysHiddenUntilShown) {
  // Hides the file's own Case inside this test, since the columns differ.
  struct Case {
    std::string label;
    Json visible;  // null: not given
    bool shown;
  };
  // Three ways to give `visible`: false, left out, and true. The windows stay open from one round
  // to the next, so each shown one must also take the focus from those before it.
  const Case cases[] = {{"customer-display", false, false}, {"preview", Json(), true}, {"kiosk", true, true}};
  for (const Case& c : cases) {
    Json options = {{"label", c.label}};
    // For "preview" the key is left out altogether, which is not the same as sending it with a
    // null.
    if (!c.visible.is_null()) options["visible"] = c.visible;
    ASSERT_EQ(open_customer_display(options), "null") << c.label;
    auto state = till_->window_op(c.label, "state");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["visible"], c.shown) << c.label;
    EXPECT_EQ(call(from("main"), "plugin:window|is_visible", {{"label", c.label}}),
              c.shown ? "true" : "false")
        << c.label;
    // Hidden, it does not take the focus from the caller.
    EXPECT_EQ(call(from("main"), "plugin:window|is_focused", {{"label", c.label}}),
              c.shown ? "true" : "false")
        << c.label;
  }
  // Shown through the shell and then read both ways, so that the record and the page's answer are
  // seen to change together.
  ASSERT_TRUE(till_->window_op("customer-display", "show"));
  auto state = till_->window_op("customer-display", "state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["visible"], true);
  EXPECT_EQ(call(from("main"), "plugin:window|is_visible", {{"label", "customer-display"}}), "true");
  // A label without a window is reported as a failure and not passed over.
  EXPECT_FALSE(till_->window_op("nowhere", "show"));
}

TEST_F(PluginCommands, WindowAndWebviewRefusals) {
  // The "already exists" row needs this window to be open first.
  EXPECT_EQ(open_customer_display(), "null");
  // The rows fall into two groups: calls the access table turns down, whose error names the full
  // plug-in command, and granted calls that fail later on a missing window, a bad label or a bad
  // argument, whose error uses the short name, such as `title`.
  run({
      {from("kitchen"),
       "plugin:window|get_all_windows",
       {},
       "error: Command plugin:window|get_all_windows not allowed by ACL"},
      {from("main", "https://evil.example/"),
       "plugin:webview|create_webview_window",
       {{"options", {{"label", "customer-display"}}}},
       "error: Command plugin:webview|create_webview_window not allowed by ACL"},
      {from("main"),
       "plugin:window|set_title",
       {{"value", "x"}},
       "error: Command plugin:window|set_title not allowed by ACL"},
      {from("main"), "plugin:window|title", {{"label", "kitchen"}}, "error: Window kitchen not found"},
      {from("main"),
       "plugin:window|title",
       {{"label", 7}},
       "error: invalid args `label` for command `title`: invalid type: integer `7`, expected a string"},
      {from("main"),
       "plugin:webview|create_webview_window",
       {{"options", {{"label", "customer-display"}}}},
       "error: Window customer-display already exists"},
      {from("main"),
       "plugin:webview|create_webview_window",
       {{"options", {{"label", "bad label"}}}},
       "error: invalid window label bad label"},
      {from("main"),
       "plugin:webview|create_webview_window",
       {},
       "error: invalid args `options` for command `create_webview_window`: command create_webview_window missing "
       "required key options"},
  });
  // An unknown option is refused, not ignored. Only the start is compared, which leaves open what
  // follows the field name.
  const std::string unknown_key = call(from("main"), "plugin:webview|create_webview_window",
                                       {{"options", {{"label", "x"}, {"colour", 1}}}});
  EXPECT_TRUE(unknown_key.starts_with("error: unknown field `colour`")) << unknown_key;
  // A key given twice in the call's own text, which its parsed arguments
  // would not show.
  const std::pair<std::string, std::string> repeated[] = {
      {R"({"label":"a","width":640,"width":800})", "width"},
      {R"({"label":"a","label":"b"})", "label"},
      {R"({"label":"a","windowEffects":{"effects":[],"effects":[]}})", "effects"},
  };
  // Gives each raw call an id of its own, "repeated-1" to "repeated-3", by which reply_to finds
  // the matching answer.
  int id = 0;
  for (const auto& [options, key] : repeated) {
    const std::string call_id = "repeated-" + std::to_string(++id);
    // The line is put together as text because a Json object holds one value per key and would
    // lose the repeat before it was sent. The options go in unparsed, and the closing newline ends
    // the call.
    ASSERT_TRUE(till_->send_raw_line(R"({"id":")" + call_id +
                                     R"(","cmd":"plugin:webview|create_webview_window","args":{"options":)" +
                                     options + R"(},"sender":)" + from("main").dump() + "}\n"));
    // Even a repeat one level down, `effects` inside `windowEffects`, is reported by its bare key
    // against the whole `options` argument.
    EXPECT_EQ(
        reply_text(till_->reply_to(Json(call_id))),
        "error: invalid args `options` for command `create_webview_window`: duplicate field `" + key + "`")
        << options;
  }
  // No refused request left a window behind: "a", "b" and "x" are absent.
  EXPECT_EQ(call(from("main"), "plugin:window|get_all_windows"), R"(["customer-display","main"])");
}

// Unlike the customer display, "main" takes the whole process with it.
TEST_F(PluginCommands, ClosingMainEndsTheTill) {
  EXPECT_EQ(call(from("main"), "plugin:window|close"), "null");
  // The reply to the close arrives before the process is gone, so the exit is waited for; code 0
  // marks it as an ordinary end.
  EXPECT_EQ(till_->wait_exit(10s), 0);
}

// Events are read in the order they arrive, so each one expected is taken off before the next is
// sent, and the two silent waits would catch a stray one.
TEST_F(PluginCommands, EventsReachTheWindowsOnTheWindowEventPath) {
  EXPECT_EQ(call(from("main"), "plugin:event|emit",
                 {{"event", "customer-display:state"}, {"payload", {{"total", 12.5}}}}),
            "null");
  auto event = till_->next_event(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "customer-display:state");
  EXPECT_EQ(event->payload, Json({{"total", 12.5}}));
  // A plain emit is meant for all windows and carries no target; emit_to below fills it with the
  // label.
  EXPECT_FALSE(event->target);

  // To a window that is not open: nobody listens there, nothing is sent.
  EXPECT_EQ(call(from("main"), "plugin:event|emit_to",
                 {{"target", "customer-display"}, {"event", "customer-display:state"}, {"payload", 1}}),
            "null");
  // Passes when nothing arrives within 300 ms. A longer wait would slow every run, a shorter one
  // could miss a late event.
  EXPECT_FALSE(till_->next_event(300ms));

  EXPECT_EQ(open_customer_display(), "null");
  // The reply is the listener's id as JSON text. It is kept because unlisten needs it, parsed back
  // to a number, as `eventId`.
  const std::string id =
      call(from("customer-display"), "plugin:event|listen",
           {{"event", "customer-display:state"}, {"target", {{"kind", "Any"}}}, {"handler", 3}});
  EXPECT_TRUE(Json::parse(id).is_number_integer()) << id;
  // The target can be an object with a kind and a label as well as the bare label used above;
  // either way the event carries the plain label.
  EXPECT_EQ(call(from("main"), "plugin:event|emit_to",
                 {{"target", {{"kind", "WebviewWindow"}, {"label", "customer-display"}}},
                  {"event", "customer-display:state"},
                  {"payload", {{"total", 3}}}}),
            "null");
  event = till_->next_event(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "customer-display:state");
  EXPECT_EQ(event->target, "customer-display");
  EXPECT_EQ(event->payload, Json({{"total", 3}}));
  // Sent without a payload, which must arrive as a JSON null and not fail as a missing argument.
  EXPECT_EQ(call(from("customer-display"), "plugin:event|emit", {{"event", "customer-display:ready"}}),
            "null");
  event = till_->next_event(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "customer-display:ready");
  EXPECT_EQ(event->payload, Json());
  EXPECT_EQ(call(from("customer-display"), "plugin:event|unlisten",
                 {{"event", "customer-display:state"}, {"eventId", Json::parse(id)}}),
            "null");

  // The event name is checked for its characters and may not be empty: "tab updated!" is refused,
  // while the colon and hyphen in "customer-display:state" were accepted above.
  run({
      {from("kitchen"),
       "plugin:event|emit",
       {{"event", "x"}},
       "error: Command plugin:event|emit not allowed by ACL"},
      {from("main", "http://localhost:1420/"),
       "plugin:event|listen",
       {{"event", "x"}, {"handler", 1}},
       "error: Command plugin:event|listen not allowed by ACL"},
      {from("main"),
       "plugin:event|emit",
       {{"event", "tab updated!"}},
       "error: invalid event name tab updated!"},
      {from("main"), "plugin:event|emit", {{"event", ""}}, "error: invalid event name "},
      {from("main"),
       "plugin:event|emit",
       {},
       "error: invalid args `event` for command `emit`: command emit missing required key event"},
      {from("main"),
       "plugin:event|listen",
       {{"event", "x"}},
       "error: invalid args `handler` for command `listen`: command listen missing required key handler"},
      {from("main"),
       "plugin:event|emit_to",
       {{"target", 5}, {"event", "x"}},
       "error: invalid args `target` for command `emit_to`: invalid type: integer `5`, expected a window label or an "
       "event target"},
  });
  // None of the refused calls sent an event before failing.
  EXPECT_FALSE(till_->next_event(300ms));
}

TEST_F(PluginCommands, PathsResolveToTheLinuxFolders) {
  // Taken from the running till, so the expected path follows wherever the fixture put the data
  // folder. Directory 14 must resolve to it, and 21 to the home folder.
  const std::string data = till_->data_dir().string();
  const std::string home = (root_.path() / "home").string();  // the fixture's HOME
  // Path commands work on text: in join, "b/../c" shrinks to "c" and the empty part adds nothing,
  // giving "a/c/d.txt"; in resolve, "../menu.json" cancels "till", giving "/srv/menu.json".
  // resolve_directory is stricter: a path that climbs out of the base or is absolute is an error,
  // not something to tidy up. Expected paths go through Json(...).dump() to get the quoting of a
  // real reply.
  run({
      {from("main"), "plugin:path|resolve_directory", {{"directory", 14}}, Json(data).dump()},
      {from("customer-display"),
       "plugin:path|resolve_directory",
       {{"directory", 14}, {"path", "addresses/uk.db"}},
       Json(data + "/addresses/uk.db").dump()},
      {from("main"), "plugin:path|resolve_directory", {{"directory", 21}}, Json(home).dump()},
      {from("main"), "plugin:path|join", {{"paths", {"a", "b/../c", "", "d.txt"}}}, R"("a/c/d.txt")"},
      {from("main"), "plugin:path|normalize", {{"path", "/srv//till/./db/"}}, R"("/srv/till/db")"},
      {from("main"),
       "plugin:path|resolve",
       {{"paths", {"/srv", "till", "../menu.json"}}},
       R"("/srv/menu.json")"},
      {from("main"), "plugin:path|dirname", {{"path", "/srv/till/epos.db"}}, R"("/srv/till")"},
      {from("main"), "plugin:path|extname", {{"path", "/srv/till/epos.db"}}, R"("db")"},
      {from("main"), "plugin:path|basename", {{"path", "/srv/till/epos.db"}}, R"("epos.db")"},
      {from("main"), "plugin:path|basename", {{"path", "/srv/till/epos.db"}, {"ext", ".db"}}, R"("epos")"},
      {from("main"), "plugin:path|is_absolute", {{"path", "till/epos.db"}}, "false"},
      {from("kitchen"),
       "plugin:path|resolve_directory",
       {{"directory", 14}},
       "error: Command plugin:path|resolve_directory not allowed by ACL"},
      {from("main"),
       "plugin:path|resolve_directory",
       {{"directory", 14}, {"path", "../../.ssh/id_rsa"}},
       "error: Path ../../.ssh/id_rsa leaves its base directory"},
      {from("main"),
       "plugin:path|resolve_directory",
       {{"directory", 14}, {"path", "/etc/passwd"}},
       "error: Path /etc/passwd is not relative"},
      {from("main"),
       "plugin:path|resolve_directory",
       {{"directory", 99}},
       "error: Unknown base directory 99"},
      {from("main"),
       "plugin:path|resolve_directory",
       {{"directory", "AppData"}},
       "error: invalid args `directory` for command `resolve_directory`: invalid type: string \"AppData\", expected "
       "i64"},
      {from("main"),
       "plugin:path|join",
       {{"paths", "a/b"}},
       "error: invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a sequence"},
      {from("main"),
       "plugin:path|extname",
       {{"path", "/srv/README"}},
       "error: Path /srv/README has no extension"},
  });
}

TEST_F(PluginCommands, OsInformationDescribesThisMachine) {
  // On Linux programs have no extension, so that answer is an empty text and not an error. The
  // host name is refused even to "main", which is granted the others.
  run({
      {from("main"), "plugin:os|platform", {}, R"("linux")"},
      {from("customer-display"), "plugin:os|os_type", {}, R"("linux")"},
      {from("main"), "plugin:os|family", {}, R"("unix")"},
      {from("main"), "plugin:os|exe_extension", {}, R"("")"},
      {from("kitchen"), "plugin:os|arch", {}, "error: Command plugin:os|arch not allowed by ACL"},
      {from("main"), "plugin:os|hostname", {}, "error: Command plugin:os|hostname not allowed by ACL"},
  });
  // Depends on the processor the tests run on, so either of the two names passes.
  const std::string arch = call(from("main"), "plugin:os|arch");
  EXPECT_TRUE(arch == R"("x86_64")" || arch == R"("aarch64")") << arch;
  // Version and locale differ from machine to machine, so the checks ask only that they are not
  // errors.
  EXPECT_FALSE(call(from("main"), "plugin:os|version").starts_with("error: "));
  const std::string locale = call(from("main"), "plugin:os|locale");
  EXPECT_FALSE(locale.starts_with("error: ")) << locale;
}

TEST_F(PluginCommands, ProcessExitEndsTheTillWithTheCodeGiven) {
  // These must all leave the till running. The last code is 2^32, one more than 32 bits can hold;
  // cut down to 32 bits it would become 0 and look like a normal exit, so it is refused by range.
  run({
      {from("kitchen"),
       "plugin:process|exit",
       {{"code", 0}},
       "error: Command plugin:process|exit not allowed by ACL"},
      {from("main"),
       "plugin:process|exit",
       {{"code", "0"}},
       "error: invalid args `code` for command `exit`: invalid type: string \"0\", expected i64"},
      {from("main"),
       "plugin:process|exit",
       {{"code", 4294967296LL}},
       "error: invalid args `code` for command `exit`: invalid value: integer `4294967296`, expected i32"},
  });
  // No exit code yet means the process is still alive. Without this check, an exit caused by a
  // refused call could be taken for the real one below.
  EXPECT_EQ(till_->wait_exit(200ms), std::nullopt);
  // The customer display may end the till too. The reply still gets through before the process
  // goes, and 3 differs from the 0 of an ordinary end, so the code is seen to be passed on.
  EXPECT_EQ(call(from("customer-display"), "plugin:process|exit", {{"code", 3}}), "null");
  EXPECT_EQ(till_->wait_exit(10s), 3);
}

TEST_F(PluginCommands, ProcessRestartStartsTheTillAgainInPlace) {
  EXPECT_EQ(call(from("kitchen"), "plugin:process|restart"),
            "error: Command plugin:process|restart not allowed by ACL");
  // Read before the restart, to compare with afterwards.
  const pid_t pid = till_->pid();
  EXPECT_EQ(call(from("main"), "plugin:process|restart"), "null");
  // The running till lets go of its bridge (a call that still reaches it
  // while it winds down is refused) ...
  const std::string lost = call(from("main"), "plugin:os|platform");
  EXPECT_TRUE(lost.starts_with("error: TillProcess: ") || lost == "error: The till is shutting down") << lost;
  // ... and the same process answers again on a fresh one.
  RunResult again;
  // The new bridge comes up at some later moment, so the call is repeated until it succeeds. The
  // limit is looked at between tries, and a try may itself take up to 10 s, so the loop can end
  // somewhat after 15 s.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  do {
    // Uses a new client each time, since the connection held by till_ went down with the old
    // bridge.
    again = till_->run_again({"call", "plugin:os|platform"}, 10s);
    if (again.exit_code == 0) break;
    std::this_thread::sleep_for(100ms);  // waits for a separate process to come up
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "\"linux\"\n");
  // Same process id and, on the next line, no exit: the restart did not end this process and start
  // another.
  EXPECT_EQ(till_->pid(), pid);
  EXPECT_EQ(till_->wait_exit(100ms), std::nullopt);
}

TEST_F(PluginCommands, UpdaterRefusals) {
  // The two install rows get past the access check and fail on the platform, so their error
  // differs from the refusals above. No update was checked for first, so `rid` 1 comes from no
  // earlier reply.
  run({
      {from("kitchen"), "plugin:updater|check", {}, "error: Command plugin:updater|check not allowed by ACL"},
      {from("main", "https://evil.example/"),
       "plugin:updater|check",
       {},
       "error: Command plugin:updater|check not allowed by ACL"},
      {from("main"),
       "plugin:updater|download_and_install",
       {{"rid", 1}},
       "error: Installing updates is not supported on this platform"},
      {from("main"),
       "plugin:updater|install",
       {{"rid", 1}},
       "error: Installing updates is not supported on this platform"},
  });
}

// Reuses the calls and clean-up of PluginCommands but starts the till with a PATH on which the
// test's own xdg-open is found first.
class ShellOpen : public PluginCommands {
 protected:
  // The system opener is a script of the test's that writes down its argument.
  void SetUp() override {
    const auto bin = root_.path() / "bin";
    std::filesystem::create_directories(bin);
    opened_ = root_.path() / "opened.txt";
    std::ofstream script(bin / "xdg-open");
    // Appends, so that several openings all stay on record, one address a line. The file path is
    // quoted for the shell in case it holds spaces.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    // Closed before use: this writes out the text, and Linux refuses to run a file that is still
    // open for writing.
    script.close();
    // A file made by ofstream is not executable, and the opener could not be run without this.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    TillOptions options;
    // The test's folder goes in front, so its xdg-open wins over an installed one, while the rest
    // of PATH stays usable. An unset PATH counts as empty, since building a string from a null
    // pointer is undefined.
    options.extra_env = {
        {"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")}};
    start(options);
  }
  // Gives an empty text while the file does not exist yet, so it can be polled before the first
  // opening.
  std::string opened() {
    std::ifstream in(opened_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path opened_;
};

TEST_F(ShellOpen, OpensWebMailAndTelephoneAddressesWithTheSystemOpener) {
  // Two of the six calls are granted and well formed. The file address is turned down by the
  // pattern, which accepts mail, telephone and web addresses only, and a chosen program is refused
  // even with a good address.
  run({
      {from("main"), "plugin:shell|open", {{"path", "https://tavolin.example/help"}}, "null"},
      {from("customer-display"), "plugin:shell|open", {{"path", "mailto:support@tavolin.example"}}, "null"},
      {from("kitchen"),
       "plugin:shell|open",
       {{"path", "https://tavolin.example/"}},
       "error: Command plugin:shell|open not allowed by ACL"},
      {from("main"),
       "plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       R"(error: Not allowed to open file:///etc/passwd: it does not match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"},
      {from("main"),
       "plugin:shell|open",
       {{"path", "https://tavolin.example/"}, {"with", "firefox"}},
       "error: Opening with a chosen program is not supported"},
      {from("main"),
       "plugin:shell|open",
       {},
       "error: invalid args `path` for command `open`: command open missing required key path"},
  });
  const std::string expected = "https://tavolin.example/help\nmailto:support@tavolin.example\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // "null" is answered without waiting for the script to finish, so the file is polled. Length is
  // enough to wait on, because the two lines add up to the same size in either order.
  while (opened().size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // the opener is a separate process
  }
  // Two openers run side by side; each writes one whole line.
  const std::string got = opened();
  // Comparing the whole file also shows that no refused call had put an address in it by then.
  EXPECT_TRUE(got == expected || got == "mailto:support@tavolin.example\nhttps://tavolin.example/help\n")
      << got;
}

}  // namespace
}  // namespace tavolin::testing
