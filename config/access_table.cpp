/*
 * Turns constant lists of plug-in commands into a map from full command names, such as
 * plugin:sql|load, to the grants that admit them, and adds the URL scope that one of the grants
 * refers to. Compile-time checks hold the lists to strict order and to the counts in the header,
 * so an edit that breaks either stops the build. At run time the builder walks the rows, makes one
 * grant per command and looks each full name up in the double list to see whether it needs
 * another.
 */
#include "access_table.h"

#include <algorithm>

namespace tavolin::config {
namespace {

using std::string_view;

// shell_version, the text of the constant, falls between remove_listener and version; another text
// there could break the ascending order and stop the build.
constexpr std::array<string_view, 7> kApp = {
    "bundle_type",     "identifier",         "name",   "register_listener",
    "remove_listener", kShellVersionCommand, "version"};
constexpr std::array<string_view, 4> kEvent = {"emit", "emit_to", "listen", "unlisten"};
// A name sorts before the longer names it begins, so fetch comes before fetch_cancel, and that
// before fetch_cancel_body.
constexpr std::array<string_view, 5> kHttp = {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body",
                                              "fetch_send"};
constexpr std::array<string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<string_view, 22> kMenu = {"append",
                                               "create_default",
                                               "get",
                                               "insert",
                                               "is_checked",
                                               "is_enabled",
                                               "items",
                                               "new",
                                               "popup",
                                               "prepend",
                                               "remove",
                                               "remove_at",
                                               "set_accelerator",
                                               "set_as_app_menu",
                                               "set_as_help_menu_for_nsapp",
                                               "set_as_window_menu",
                                               "set_as_windows_menu_for_nsapp",
                                               "set_checked",
                                               "set_enabled",
                                               "set_icon",
                                               "set_text",
                                               "text"};
// The permission catalogue also knows hostname for this plug-in; it has no grant here.
constexpr std::array<string_view, 7> kOs = {"arch",    "exe_extension", "family", "locale",
                                            "os_type", "platform",      "version"};
constexpr std::array<string_view, 8> kPath = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::array<string_view, 2> kProcess = {"exit", "restart"};
constexpr std::array<string_view, 1> kResources = {"close"};
constexpr std::array<string_view, 1> kShell = {"open"};
// Not the same as the plug-in's default set in the permission catalogue: execute is granted here
// though that set leaves it out.
constexpr std::array<string_view, 4> kSql = {"close", "execute", "load", "select"};
constexpr std::array<string_view, 11> kTray = {"get_by_id",
                                               "new",
                                               "remove_by_id",
                                               "set_icon",
                                               "set_icon_as_template",
                                               "set_menu",
                                               "set_show_menu_on_left_click",
                                               "set_temp_dir_path",
                                               "set_title",
                                               "set_tooltip",
                                               "set_visible"};
constexpr std::array<string_view, 4> kUpdater = {"check", "download", "download_and_install", "install"};
constexpr std::array<string_view, 5> kWebview = {"create_webview_window", "get_all_webviews",
                                                 "internal_toggle_devtools", "webview_position",
                                                 "webview_size"};
constexpr std::array<string_view, 27> kWindow = {"available_monitors",
                                                 "close",
                                                 "current_monitor",
                                                 "cursor_position",
                                                 "get_all_windows",
                                                 "inner_position",
                                                 "inner_size",
                                                 "internal_toggle_maximize",
                                                 "is_always_on_top",
                                                 "is_closable",
                                                 "is_decorated",
                                                 "is_enabled",
                                                 "is_focused",
                                                 "is_fullscreen",
                                                 "is_maximizable",
                                                 "is_maximized",
                                                 "is_minimizable",
                                                 "is_minimized",
                                                 "is_resizable",
                                                 "is_visible",
                                                 "monitor_from_point",
                                                 "outer_position",
                                                 "outer_size",
                                                 "primary_monitor",
                                                 "scale_factor",
                                                 "theme",
                                                 "title"};

// Plug-in names stand here without the core: prefix that the permission catalogue puts before some
// of them: its core:menu is menu in this list. The spans point at the arrays above, which have
// static storage.
constexpr std::array<GrantedCommands, 15> kGranted = {{
    {"app", kApp},
    {"event", kEvent},
    {"http", kHttp},
    {"image", kImage},
    {"menu", kMenu},
    {"os", kOs},
    {"path", kPath},
    {"process", kProcess},
    {"resources", kResources},
    {"shell", kShell},
    {"sql", kSql},
    {"tray", kTray},
    {"updater", kUpdater},
    {"webview", kWebview},
    {"window", kWindow},
}};

// Granted twice, with equal grants, except the fetch whose second grant
// carries the URL scope.
constexpr std::array<string_view, 13> kGrantedTwice = {"plugin:http|fetch",
                                                       "plugin:path|basename",
                                                       "plugin:path|dirname",
                                                       "plugin:path|extname",
                                                       "plugin:path|is_absolute",
                                                       "plugin:path|join",
                                                       "plugin:path|normalize",
                                                       "plugin:path|resolve",
                                                       "plugin:path|resolve_directory",
                                                       "plugin:sql|load",
                                                       "plugin:sql|select",
                                                       "plugin:window|available_monitors",
                                                       "plugin:window|primary_monitor"};

// Equal neighbours fail too, so a list that passes holds no duplicate. An empty list or one of a
// single name passes, as there is no pair to compare.
constexpr bool strictly_ascending(std::span<const string_view> list) {
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(list[i - 1] < list[i])) return false;
  return true;
}

// Key order of the full names: plug-in names in order and each list in order
// gives the keys in order, since "|" sorts above every letter and '_'.
constexpr bool granted_in_key_order() {
  for (std::size_t i = 0; i < kGranted.size(); ++i) {
    if (!strictly_ascending(kGranted[i].commands)) return false;
    if (i > 0 && !(kGranted[i - 1].plugin < kGranted[i].plugin)) return false;
    // Keeping '|' out of plug-in names also makes the first '|' of a full name the separator.
    for (char c : kGranted[i].plugin)
      if (c >= '|') return false;
  }
  return true;
}

// Adds up the row lengths, 7 + 4 + 5 and so on to 113, for comparison with the header's constant;
// a command added to a list needs that constant raised as well.
constexpr std::size_t granted_count() {
  std::size_t n = 0;
  for (const GrantedCommands& row : kGranted) n += row.commands.size();
  return n;
}

// Takes a full name apart without building a string. For plugin:sql|load, the text from offset 7
// begins with sql, offset 10 leaves |load, and load is then sought among the commands of that row.
constexpr bool is_granted(string_view key) {
  for (const GrantedCommands& row : kGranted) {
    // The test for plugin: comes first because substr(7) throws on a key shorter than that.
    if (!key.starts_with("plugin:") || !key.substr(7).starts_with(row.plugin)) continue;
    string_view rest = key.substr(7 + row.plugin.size());
    // Without this, a plug-in name that is merely the beginning of the one in the key would count
    // as a match.
    if (!rest.starts_with("|")) continue;
    for (string_view command : row.commands)
      if (command == rest.substr(1)) return true;
  }
  return false;
}

// The builder walks kGranted alone, so a name that stood only in the double list would silently
// get no grant at all.
constexpr bool twice_are_granted() {
  for (string_view key : kGrantedTwice)
    if (!is_granted(key)) return false;
  return true;
}

static_assert(granted_in_key_order(), "granted commands must stand in key order, each once");
static_assert(granted_count() == kGrantedCommandCount);
static_assert(strictly_ascending(kGrantedTwice), "double grants must stand in key order, each once");
static_assert(twice_are_granted(), "a double grant must name a granted command");
// 113 commands with one grant each and 13 with a second make 126.
static_assert(kGrantedCommandCount + kGrantedTwice.size() == kGrantCount);
static_assert(strictly_ascending(kGrantedWindows));

// Binary search is right only on a sorted list, which the assertion on kGrantedTwice ensures.
bool granted_twice(string_view key) {
  return std::binary_search(kGrantedTwice.begin(), kGrantedTwice.end(), key);
}

}  // namespace

std::expected<platform::CommandAccessTable, std::string> build_command_access_table() {
  platform::CommandAccessTable table;
  // Compiles the window patterns anew for each grant. The first pattern that fails ends the work
  // with an error that names it.
  auto make_grant =
      [](std::optional<std::uint64_t> scope) -> std::expected<platform::CommandGrant, std::string> {
    platform::CommandGrant grant;
    grant.windows.reserve(kGrantedWindows.size());
    for (string_view text : kGrantedWindows) {
      auto pattern = platform::LabelPattern::compile(text);
      if (!pattern)
        return std::unexpected("invalid window pattern " + std::string(text) + ": " + pattern.error());
      grant.windows.push_back(std::move(*pattern));
    }
    grant.scope = scope;
    return grant;
  };
  for (const GrantedCommands& row : kGranted) {
    for (string_view command : row.commands) {
      std::string key = "plugin:" + std::string(row.plugin) + "|" + std::string(command);
      std::vector<platform::CommandGrant> grants;
      // The first grant has no scope reference, and that holds for the HTTP fetch as well.
      auto first = make_grant(std::nullopt);
      if (!first) return std::unexpected(first.error());
      grants.push_back(std::move(*first));
      if (granted_twice(key)) {
        // Twelve of the 13 doubled commands get nullopt again, a grant equal to the first;
        // plugin:http|fetch gets reference 1.
        auto second =
            make_grant(key == "plugin:http|fetch" ? std::optional(kFetchScopeReference) : std::nullopt);
        if (!second) return std::unexpected(second.error());
        grants.push_back(std::move(*second));
      }
      // key is moved only now, after the lookups above have read it. A map's emplace keeps the
      // earlier entry when a key repeats, but the checked order of the lists rules out repeats.
      table.allowed.emplace(std::move(key), std::move(grants));
    }
  }
  platform::ScopeGrant fetch_scope;
  fetch_scope.allowed.reserve(kFetchUrlScope.size());
  // Each pattern becomes a JSON object with the single member url, in the order of the constant.
  for (string_view url : kFetchUrlScope) fetch_scope.allowed.push_back(Json{{"url", std::string(url)}});
  // Stored under the same number that the second fetch grant carries; the two must agree for the
  // grant to lead to its scope.
  table.command_scopes.emplace(kFetchScopeReference, std::move(fetch_scope));
  table.app_commands_subject = false;
  return table;
}

}  // namespace tavolin::config
