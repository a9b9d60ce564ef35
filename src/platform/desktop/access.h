#pragma once
// The shell's rules for which plug-in commands a page may call: from which
// windows, from which kind of page, and with which scope values.
//
// A plug-in command is named "plugin:" + plug-in + "|" + command in
// snake_case ("plugin:sql|execute"). The checker is built once at start and
// only read afterwards; resolving is safe from any thread.
#include "common/json.h"
#include "platform/desktop/permissions.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// The address under which the shell serves the embedded assets. A page is the
// application's own exactly when its address is this origin or lies below it.
inline constexpr std::string_view kAppOrigin = "tavolin://localhost";

// A shell-style wildcard pattern ('*', '?', '[...]'), matched case-sensitively
// against a whole label. It keeps its text beside the checked form.
class LabelPattern {
 public:
  // Fails with a reason on an unclosed '[' or a trailing '\'.
  static std::expected<LabelPattern, std::string> compile(std::string_view text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;
  bool operator==(const LabelPattern& other) const { return text_ == other.text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The page that sent a call: the application's own (local) or another one,
// with its address.
struct PageOrigin {
  bool local = true;
  std::string url;  // empty for a local page
  bool operator==(const PageOrigin&) const = default;
};

// Classes a page by its address (see `kAppOrigin`).
PageOrigin classify_page(std::string_view url);

struct CommandGrant {
  // Absent: the application's own pages. Present: a wildcard pattern that the
  // URL of a remote page must match.
  std::optional<LabelPattern> remote_url;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;  // key into the command scopes
  bool operator==(const CommandGrant&) const = default;
};

struct ScopeGrant {
  std::vector<Json> allowed;
  std::vector<Json> denied;
  bool operator==(const ScopeGrant&) const = default;
};

// std::less<> orders texts byte by byte, a prefix first.
using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessTable {
  CommandGrants allowed;
  CommandGrants denied;
  std::map<std::uint64_t, ScopeGrant> command_scopes;
  std::map<std::string, ScopeGrant, std::less<>> global_scopes;  // by plug-in name
  bool app_commands_subject = false;
};

// Who sent a call.
struct CallSender {
  std::string window;
  std::string webview;
  PageOrigin origin;
};

class AccessChecker {
 public:
  AccessChecker() = default;  // grants nothing
  // Takes both whole; the catalogue is kept as given and never consulted.
  AccessChecker(PermissionCatalogue catalogue, CommandAccessTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  // The grants that admit `command` from `sender`, in table order, or nullopt
  // when the call is refused: a denied name, a name not held exactly, or no
  // grant whose origin and labels admit the sender.
  std::optional<std::vector<CommandGrant>> resolve(std::string_view command, const CallSender& sender) const;

  // Whether a command without the plug-in prefix is looked up at all.
  bool app_commands_subject() const { return table_.app_commands_subject; }

  // The scope values a call of `plugin` with `grants` works under: those of
  // the command scopes the grants refer to, then the plug-in's global scope.
  ScopeGrant scope_values(const std::vector<CommandGrant>& grants, std::string_view plugin) const;

  const CommandAccessTable& table() const { return table_; }
  const PermissionCatalogue& catalogue() const { return catalogue_; }

 private:
  PermissionCatalogue catalogue_;
  CommandAccessTable table_;
};

// The text a refused call fails with.
std::string not_allowed_text(std::string_view command);

}  // namespace tavolin::platform
