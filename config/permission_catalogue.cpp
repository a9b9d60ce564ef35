/*
 * Expands constant lists of plug-in commands into a catalogue of permissions, keyed by plug-in.
 * Each command yields two permissions, one that allows it and one that denies it, and each plug-in
 * also gets a default group made of its listed members. The expansion reports no errors and checks
 * nothing itself; it relies on compile-time checks that the names are ordered, unique and in plain
 * snake case and that the default members match real commands. The spelling rule that turns '_'
 * into '-' stands twice, in permission_identifier and in allows, and the two must stay alike.
 */
#include "permission_catalogue.h"

#include "access_table.h"

#include <array>

namespace tavolin::config {
namespace {

using std::string_view;

// Gives the core row an empty command span, so the loops over commands pass it by and it produces
// no permissions of its own.
constexpr std::array<string_view, 0> kNone{};

// Names of other plug-ins' default sets, not of permissions: each is a key from the plug-in list
// followed by :default. The nine entries match the nine rows whose keys begin with core: and their
// order is free.
constexpr std::array<string_view, 9> kCoreMembers = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// shell_version comes after set_dock_visibility because 'e' sorts before 'h' in the second letter,
// and before version. The list covers all commands that get permissions, twice as many as the
// default set below.
constexpr std::array<string_view, 14> kAppCommands = {"app_hide",
                                                      "app_show",
                                                      "bundle_type",
                                                      "default_window_icon",
                                                      "fetch_data_store_identifiers",
                                                      "identifier",
                                                      "name",
                                                      "register_listener",
                                                      "remove_data_store",
                                                      "remove_listener",
                                                      "set_app_theme",
                                                      "set_dock_visibility",
                                                      kShellVersionCommand,
                                                      "version"};
// Members may stand in any order, and the catalogue receives them in the order written here.
// allow-shell-version is spelled out rather than derived from the constant, so a change of that
// constant alone makes the member match no command and stops the build.
constexpr std::array<string_view, 7> kAppMembers = {"allow-version",        "allow-name",
                                                    "allow-shell-version",  "allow-identifier",
                                                    "allow-bundle-type",    "allow-register-listener",
                                                    "allow-remove-listener"};

// All four commands are in the default set, so the members below are the same names in another
// order.
constexpr std::array<string_view, 4> kEventCommands = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<string_view, 4> kEventMembers = {"allow-listen", "allow-unlisten", "allow-emit",
                                                      "allow-emit-to"};

constexpr std::array<string_view, 5> kImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<string_view, 5> kImageMembers = {"allow-new", "allow-from-bytes", "allow-from-path",
                                                      "allow-rgba", "allow-size"};

// Each of the 22 names has a member in the default set below. A new command added here gets its
// allowing and denying permissions without further work, but joins the default set only when a
// member is added as well.
constexpr std::array<string_view, 22> kMenuCommands = {"append",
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
// Hyphens replace underscores throughout: set_as_help_menu_for_nsapp is listed as
// allow-set-as-help-menu-for-nsapp. A member that keeps an underscore matches no command.
constexpr std::array<string_view, 22> kMenuMembers = {"allow-new",
                                                      "allow-append",
                                                      "allow-prepend",
                                                      "allow-insert",
                                                      "allow-remove",
                                                      "allow-remove-at",
                                                      "allow-items",
                                                      "allow-get",
                                                      "allow-popup",
                                                      "allow-create-default",
                                                      "allow-set-as-app-menu",
                                                      "allow-set-as-window-menu",
                                                      "allow-text",
                                                      "allow-set-text",
                                                      "allow-is-enabled",
                                                      "allow-set-enabled",
                                                      "allow-set-accelerator",
                                                      "allow-set-as-windows-menu-for-nsapp",
                                                      "allow-set-as-help-menu-for-nsapp",
                                                      "allow-is-checked",
                                                      "allow-set-checked",
                                                      "allow-set-icon"};

// resolve stands before resolve_directory, since a name sorts before a longer one that begins with
// it.
constexpr std::array<string_view, 8> kPathCommands = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
constexpr std::array<string_view, 8> kPathMembers = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// Window and SQL have a close command too. The names do not clash, because permissions are stored
// under their plug-in and allow-close is looked up within one plug-in at a time.
constexpr std::array<string_view, 1> kResourcesCommands = {"close"};
constexpr std::array<string_view, 1> kResourcesMembers = {"allow-close"};

// Order depends on the first differing letter: set_temp_dir_path comes before set_title, as 'e'
// sorts before 'i', and set_title before set_tooltip, as 'i' sorts before 'o'.
constexpr std::array<string_view, 11> kTrayCommands = {"get_by_id",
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
constexpr std::array<string_view, 11> kTrayMembers = {"allow-new",
                                                      "allow-get-by-id",
                                                      "allow-remove-by-id",
                                                      "allow-set-icon",
                                                      "allow-set-menu",
                                                      "allow-set-tooltip",
                                                      "allow-set-title",
                                                      "allow-set-visible",
                                                      "allow-set-temp-dir-path",
                                                      "allow-set-icon-as-template",
                                                      "allow-set-show-menu-on-left-click"};

// Only four of these 18 are in the default set. The others still get permissions of both kinds, so
// that they can be named one by one.
constexpr std::array<string_view, 18> kWebviewCommands = {"clear_all_browsing_data",
                                                          "create_webview",
                                                          "create_webview_window",
                                                          "get_all_webviews",
                                                          "internal_toggle_devtools",
                                                          "print",
                                                          "reparent",
                                                          "set_webview_auto_resize",
                                                          "set_webview_background_color",
                                                          "set_webview_focus",
                                                          "set_webview_position",
                                                          "set_webview_size",
                                                          "set_webview_zoom",
                                                          "webview_close",
                                                          "webview_hide",
                                                          "webview_position",
                                                          "webview_show",
                                                          "webview_size"};
// create_webview_window is absent here although the access table grants it; the default set and
// the granted commands are separate lists, and nothing compares them.
constexpr std::array<string_view, 4> kWebviewMembers = {"allow-get-all-webviews", "allow-webview-position",
                                                        "allow-webview-size",
                                                        "allow-internal-toggle-devtools"};

// The declared size must equal the number of names. More names than 76 do not compile, and with
// fewer the array ends in empty names, which the order check rejects.
constexpr std::array<string_view, 76> kWindowCommands = {
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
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
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// The access table grants these 26 commands and close besides. Setters such as set_title and
// set_size are in the list above but not in this default set.
constexpr std::array<string_view, 26> kWindowMembers = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-internal-toggle-maximize"};

constexpr std::array<string_view, 5> kHttpCommands = {"fetch", "fetch_cancel", "fetch_cancel_body",
                                                      "fetch_read_body", "fetch_send"};
constexpr std::array<string_view, 5> kHttpMembers = {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send",
                                                     "allow-fetch-read-body", "allow-fetch-cancel-body"};

// hostname is the one command of the eight without a member in the default set below.
constexpr std::array<string_view, 8> kOsCommands = {"arch",   "exe_extension", "family",   "hostname",
                                                    "locale", "os_type",       "platform", "version"};
constexpr std::array<string_view, 7> kOsMembers = {"allow-arch",   "allow-exe-extension", "allow-family",
                                                   "allow-locale", "allow-os-type",       "allow-platform",
                                                   "allow-version"};

constexpr std::array<string_view, 2> kProcessCommands = {"exit", "restart"};
constexpr std::array<string_view, 2> kProcessMembers = {"allow-exit", "allow-restart"};

// Of the five, only open has a default member. execute, kill, spawn and stdin_write exist in the
// catalogue as permissions that something else must name.
constexpr std::array<string_view, 5> kShellCommands = {"execute", "kill", "open", "spawn", "stdin_write"};
constexpr std::array<string_view, 1> kShellMembers = {"allow-open"};

// execute is left out of the default set below, while close, load and select are in it.
constexpr std::array<string_view, 4> kSqlCommands = {"close", "execute", "load", "select"};
constexpr std::array<string_view, 3> kSqlMembers = {"allow-close", "allow-load", "allow-select"};

// download_and_install sorts between download and install: it is longer than the first, which it
// begins with, and 'd' comes before 'i'.
constexpr std::array<string_view, 4> kUpdaterCommands = {"check", "download", "download_and_install",
                                                         "install"};
constexpr std::array<string_view, 4> kUpdaterMembers = {"allow-check", "allow-download", "allow-install",
                                                        "allow-download-and-install"};

// Row 0 is special: its members name default sets, so the member check for ordinary rows skips it
// and a check of its own covers it. The rows must ascend by key, which puts core before core:app
// because it is the shorter beginning, and the size must equal kCatalogueEntries. The spans refer
// to the static arrays above.
constexpr std::array<PluginDefinition, kCatalogueEntries> kPlugins = {{
    {"core", kNone, kCoreMembers},
    {"core:app", kAppCommands, kAppMembers},
    {"core:event", kEventCommands, kEventMembers},
    {"core:image", kImageCommands, kImageMembers},
    {"core:menu", kMenuCommands, kMenuMembers},
    {"core:path", kPathCommands, kPathMembers},
    {"core:resources", kResourcesCommands, kResourcesMembers},
    {"core:tray", kTrayCommands, kTrayMembers},
    {"core:webview", kWebviewCommands, kWebviewMembers},
    {"core:window", kWindowCommands, kWindowMembers},
    {"http", kHttpCommands, kHttpMembers},
    {"os", kOsCommands, kOsMembers},
    {"process", kProcessCommands, kProcessMembers},
    {"shell", kShellCommands, kShellMembers},
    {"sql", kSqlCommands, kSqlMembers},
    {"updater", kUpdaterCommands, kUpdaterMembers},
}};

// Key order of the kebab forms equals that of the snake names: both '_' and
// '-' sort below every lower-case letter.
constexpr bool ascending(std::span<const string_view> list) {
  // The comparison is strict, so a repeated name fails like a misplaced one. Starting at 1 lets
  // the empty list of the core row pass.
  for (std::size_t i = 1; i < list.size(); ++i)
    if (!(list[i - 1] < list[i])) return false;
  return true;
}

// Allows only lower-case letters and '_'. A hyphen would let two commands share an identifier:
// set-icon and set_icon would both become allow-set-icon, and the map would keep just one of them.
constexpr bool snake_case(string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Tells whether a member is the allowing permission of a command, letter by letter and without
// building a string. For allow-emit-to and emit_to the lengths are 13 and 7 + 6, and the '_' at
// index 4 of the command is expected as '-' at index 10 of the member.
constexpr bool allows(string_view member, string_view command) {
  // The length test must come before the loop: it keeps member[6 + i] in range and turns away a
  // member that continues past the command, such as allow-fetch-cancel for fetch.
  if (!member.starts_with("allow-") || member.size() != command.size() + 6) return false;
  for (std::size_t i = 0; i < command.size(); ++i)
    if (member[6 + i] != (command[i] == '_' ? '-' : command[i])) return false;
  return true;
}

// A default set passes when each member belongs to a command of the same plug-in and occurs once.
// Denying permissions fail, as allows demands the allow- beginning, and so does the empty text
// left by an array declared too long. An empty set would pass.
constexpr bool members_are_own_allowing_permissions(const PluginDefinition& plugin) {
  for (std::size_t i = 0; i < plugin.default_members.size(); ++i) {
    bool found = false;
    for (string_view command : plugin.commands) found = found || allows(plugin.default_members[i], command);
    if (!found) return false;
    // Compares with the earlier members only, which finds each repeated pair once and needs no
    // sorted list.
    for (std::size_t j = 0; j < i; ++j)
      if (plugin.default_members[j] == plugin.default_members[i]) return false;
  }
  return true;
}

// Runs the checks row by row and counts the commands on the way. A false result does not say which
// rule was broken, so after an edit look at order, spelling, members and the total in turn.
constexpr bool catalogue_is_sound() {
  std::size_t commands = 0;
  for (std::size_t i = 0; i < kPlugins.size(); ++i) {
    const PluginDefinition& plugin = kPlugins[i];
    // Row 0 has no row before it to compare with. Strict order also means that no key occurs
    // twice, so the builder's emplace drops no plug-in.
    if (i > 0 && !(kPlugins[i - 1].key < plugin.key)) return false;
    if (!ascending(plugin.commands)) return false;
    for (string_view command : plugin.commands)
      if (!snake_case(command)) return false;
    // Leaves out row 0, whose members end in :default and would match no command.
    if (i > 0 && !members_are_own_allowing_permissions(plugin)) return false;
    commands += plugin.commands.size();
  }
  // Each command counts twice, once allowed and once denied: the 187 commands listed here make 374
  // permissions, so adding one command raises the constant by two.
  return 2 * commands == kCataloguePermissions;
}

// Checks the members of the core row against the keys of the other rows. core:path:default loses
// its last 8 characters, the length of :default, and the remaining core:path must be a key.
constexpr bool core_set_names_core_plugins() {
  for (string_view member : kPlugins[0].default_members) {
    if (!member.ends_with(":default")) return false;
    string_view key = member.substr(0, member.size() - 8);
    bool found = false;
    // Starts at 1 so that the core set cannot name itself: core:default would leave core, which is
    // not among the rows searched.
    for (std::size_t i = 1; i < kPlugins.size(); ++i)
      found = found || (kPlugins[i].key == key && key.starts_with("core:"));
    if (!found) return false;
  }
  return true;
}

static_assert(catalogue_is_sound(),
              "plug-ins and commands in key order, members naming own allowing permissions");
static_assert(core_set_names_core_plugins());
static_assert(kPlugins[0].key == "core" && kPlugins[0].commands.empty() &&
              kPlugins[0].default_members.size() == 9);
// These sizes are written down a second time, so a change to one of the lists must be made here
// too.
static_assert(kAppCommands.size() == 14 && kWebviewCommands.size() == 18 && kWindowCommands.size() == 76);
static_assert(kWindowMembers.size() == 26 && kOsMembers.size() == 7 && kShellMembers.size() == 1);

}  // namespace

// Makes the name that default members use: set_icon gives allow-set-icon, or deny-set-icon when
// allow is false. The command is not checked here; the compile-time checks cover the lists, not a
// text passed in from elsewhere.
std::string permission_identifier(bool allow, std::string_view command) {
  std::string out = allow ? "allow-" : "deny-";
  // One character is replaced by one character, so this is the exact final length.
  out.reserve(out.size() + command.size());
  for (char c : command) out.push_back(c == '_' ? '-' : c);
  return out;
}

// Builds the catalogue afresh on each call and gives it to the caller. The core row gets its group
// of nine set names and no permissions; core:resources, with its single command, gets allow-close
// and deny-close.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const PluginDefinition& plugin : kPlugins) {
    PluginPermissions entry;
    entry.default_group =
        PermissionGroup{"default", "", {plugin.default_members.begin(), plugin.default_members.end()}};
    // One pass for the allowing permissions and one for the denying ones. The different beginnings
    // keep the two passes from meeting under the same key.
    for (bool allow : {true, false}) {
      for (string_view command : plugin.commands) {
        PermissionEntry permission;
        // The identifier has hyphens, while the command goes into the allowed or denied list with
        // its underscores, as it is written in the lists above.
        permission.identifier = permission_identifier(allow, command);
        (allow ? permission.allowed_commands : permission.denied_commands).emplace_back(command);
        // Copied first, because the permission, identifier included, is moved from in the next
        // statement.
        std::string key = permission.identifier;
        entry.permissions.emplace(std::move(key), std::move(permission));
      }
    }
    catalogue.emplace(std::string(plugin.key), std::move(entry));
  }
  return catalogue;
}

}  // namespace tavolin::config
