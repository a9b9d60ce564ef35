// The plug-ins' permission catalogue: its entries, their counts and order,
// the naming rule, and its agreement with the command access table.
#include "permission_catalogue.h"
#include "access_table.h"
#include "context.h"

#include <gtest/gtest.h>

#include <set>

namespace tavolin {
namespace {

// Built on the first call and kept until the process ends, so references and iterators into it
// stay valid between calls. The tests share it, which is why it is handed out as const.
const config::PermissionCatalogue& catalogue() {
  static const config::PermissionCatalogue built = config::build_permission_catalogue();
  return built;
}

TEST(PermissionCatalogue, HoldsSixteenEntriesWithTheirCountsInKeyOrder) {
  struct Row {
    std::string key;
    std::size_t permissions;
    // The size of the entry's default group. It is counted apart from the permissions because a
    // group grants some of them, or, for "core", names other groups.
    std::size_t members;
    std::string first;
    std::string last;
  };
  // The rows stand in the order of the catalogue's keys, because the loop below walks both side by
  // side. A new plug-in's row has to go in its sorted place, not at the end.
  const std::vector<Row> rows = {
      {"core", 0, 9, "", ""},
      {"core:app", 28, 7, "allow-app-hide", "deny-version"},
      {"core:event", 8, 4, "allow-emit", "deny-unlisten"},
      {"core:image", 10, 5, "allow-from-bytes", "deny-size"},
      {"core:menu", 44, 22, "allow-append", "deny-text"},
      {"core:path", 16, 8, "allow-basename", "deny-resolve-directory"},
      {"core:resources", 2, 1, "allow-close", "deny-close"},
      {"core:tray", 22, 11, "allow-get-by-id", "deny-set-visible"},
      {"core:webview", 36, 4, "allow-clear-all-browsing-data", "deny-webview-size"},
      {"core:window", 152, 26, "allow-available-monitors", "deny-unminimize"},
      {"http", 10, 5, "allow-fetch", "deny-fetch-send"},
      {"os", 16, 7, "allow-arch", "deny-version"},
      {"process", 4, 2, "allow-exit", "deny-restart"},
      {"shell", 10, 1, "allow-execute", "deny-stdin-write"},
      {"sql", 8, 3, "allow-close", "deny-select"},
      {"updater", 8, 4, "allow-check", "deny-install"},
  };
  // Has to stop the test on a mismatch, or the row iterator could run past the last row in the
  // loop.
  ASSERT_EQ(catalogue().size(), rows.size());
  std::size_t total = 0;
  auto row = rows.begin();
  for (const auto& [key, entry] : catalogue()) {
    EXPECT_EQ(key, row->key);
    EXPECT_EQ(entry.permissions.size(), row->permissions) << key;
    ASSERT_TRUE(entry.default_group) << key;
    EXPECT_EQ(entry.default_group->identifier, "default");
    EXPECT_EQ(entry.default_group->description, "");
    EXPECT_EQ(entry.default_group->members.size(), row->members) << key;
    EXPECT_TRUE(entry.named_groups.empty()) << key;
    EXPECT_FALSE(entry.attached) << key;
    // "core" has no permissions of its own, so its map has no first or last element to read.
    if (!entry.permissions.empty()) {
      EXPECT_EQ(entry.permissions.begin()->first, row->first) << key;
      EXPECT_EQ(entry.permissions.rbegin()->first, row->last) << key;
    }
    total += entry.permissions.size();
    ++row;
  }
  // The sum of the permissions column. It is even because each command has an allow and a deny
  // permission: 374 are 187 commands.
  EXPECT_EQ(total, 374u);
}

// The rule ties an identifier to its command: "allow-" or "deny-", then the command with dashes
// for underscores. The test reads the command out of the permission, rebuilds the identifier from
// it and compares the two, so a slip in either is found.
TEST(PermissionCatalogue, EveryPermissionFollowsTheNamingRule) {
  for (const auto& [key, entry] : catalogue()) {
    for (const auto& [id, permission] : entry.permissions) {
      EXPECT_EQ(permission.identifier, id);
      const bool allow = id.starts_with("allow-");
      // The prefix decides which list has to hold the command; the other has to be empty. An
      // "allow-" permission that filled the denied list would fail at the size check below.
      const auto& named = allow ? permission.allowed_commands : permission.denied_commands;
      const auto& other = allow ? permission.denied_commands : permission.allowed_commands;
      ASSERT_EQ(named.size(), 1u) << key << " " << id;
      EXPECT_TRUE(other.empty()) << key << " " << id;
      EXPECT_EQ(config::permission_identifier(allow, named[0]), id);
      // Permissions come in pairs, so turning the prefix round has to give another identifier in
      // the same entry: "allow-emit" needs "deny-emit".
      EXPECT_TRUE(entry.permissions.contains(config::permission_identifier(!allow, named[0]))) << id;
      EXPECT_FALSE(permission.description || permission.scope_allowed || permission.scope_denied ||
                   permission.tags);
      EXPECT_EQ(permission.number, 0);
    }
  }
  const auto& event = catalogue().at("core:event");
  std::vector<std::string> keys;
  for (const auto& [id, permission] : event.permissions) keys.push_back(id);
  EXPECT_EQ(keys, (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten",
                                            "deny-emit", "deny-emit-to", "deny-listen", "deny-unlisten"}));
  // The group keeps the order in which its members were listed, with listen first, while the
  // permissions above come out sorted, with emit first. Sorting the group would break this check.
  EXPECT_EQ(event.default_group->members,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  EXPECT_EQ(catalogue().at("core:app").permissions.at("allow-fetch-data-store-identifiers").allowed_commands,
            std::vector<std::string>{"fetch_data_store_identifiers"});
  EXPECT_EQ(catalogue().at("core").default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// The table is written apart from the catalogue; a copying fault in either
// shows here.
TEST(PermissionCatalogue, AccessTableIsTheDefaultGroupsAndThreeMoreGrants) {
  // These three are granted by the access table but by no default group. They are put in first, so
  // if a group later came to grant one of them, the insertion below would report it as a
  // duplicate.
  std::set<std::string> expected = {"plugin:sql|execute", "plugin:webview|create_webview_window",
                                    "plugin:window|close"};
  std::size_t from_groups = 0;
  for (const auto& [key, entry] : catalogue()) {
    // The members of "core" are names of other groups, such as "core:path:default", and not
    // permissions. Looking them up would fail, and their grants are counted under their own
    // entries anyway.
    if (key == "core") continue;
    // The table's keys leave out the "core:" prefix, which is five characters long: "core:window"
    // becomes "window", while "http" stays as it is.
    const std::string plugin = key.starts_with("core:") ? key.substr(5) : key;
    for (const std::string& member : entry.default_group->members) {
      auto permission = entry.permissions.find(member);
      ASSERT_NE(permission, entry.permissions.end()) << key << " " << member;
      // A deny permission has an empty allowed list, so one that slipped into a default group
      // would stop the test here.
      ASSERT_EQ(permission->second.allowed_commands.size(), 1u) << member;
      // A set drops duplicates silently, so the result of the insertion is checked as well. For
      // "core:event" and "allow-emit-to" the key is "plugin:event|emit_to".
      EXPECT_TRUE(expected.insert("plugin:" + plugin + "|" + permission->second.allowed_commands[0]).second)
          << member;
      ++from_groups;
    }
  }
  // The members column of the first test adds up to 119; without the nine of "core" it is 110.
  // With the three extra grants the access table has 113 keys.
  EXPECT_EQ(from_groups, 110u);
  auto table = config::build_command_access_table();
  ASSERT_TRUE(table) << table.error();
  std::set<std::string> granted;
  for (const auto& [key, grants] : table->allowed) granted.insert(key);
  EXPECT_EQ(granted, expected);
}

TEST(PermissionCatalogue, IsKeptByTheCheckerOfTheBuiltContext) {
  auto context = config::build_app_context(config::embedded_asset_table());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->access.catalogue(), catalogue());
}

}  // namespace
}  // namespace tavolin
