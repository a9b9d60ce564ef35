/*
 * Turns the page's plug-in calls into file paths, system facts, an exit or restart, an opened
 * document or an update answer. Each public function picks its work by command name or decodes its
 * arguments straight away, and hands back either a JSON value or an error text. Path answers are
 * worked out in two steps: helpers find a base folder or rewrite the text, then the public
 * function wraps the outcome. No state is kept between calls, so settings and folders are read
 * anew each time. The update check is the one coroutine here, because it hands its request to the
 * blocking pool; the others finish before they return.
 */
#include "shell/system_plugins.h"

#include "app_config.h"
#include "common/log.h"
#include "common/propagate.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "platform/desktop/shell_plugin.h"
#include "platform/desktop/update_check.h"
#include "shell/command_args.h"

#include <fmt/format.h>

#include <sys/utsname.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace tavolin::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProcessLog = "tavolin_epos_lib::shell::process";

using platform::CommandResult;
using platform::CommandValue;

// readlink writes no terminating zero, so the string is built from the returned length. When the
// link cannot be read, the working folder stands in, so callers get a folder and no error.
fs::path executable_dir() {
  char exe[PATH_MAX] = {};
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return fs::current_path();
  return fs::path(std::string(exe, static_cast<std::size_t>(length))).parent_path();
}

using PathResult = std::expected<fs::path, std::string>;

PathResult home() {
  if (auto value = read_setting(Setting::home)) return fs::path(*value);
  return std::unexpected(std::string("No home folder known: HOME is not set"));
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback below the home folder.
PathResult xdg(Setting variable, std::string_view below_home) {
  // A relative value is passed over: with XDG_CACHE_HOME set to "cache", the answer is .cache
  // below the home folder. The home folder is looked up only after this line, so a usable variable
  // works even when HOME is not set.
  if (auto value = read_setting(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  auto base = home();
  if (!base) return base;
  return *base / below_home;
}

// Passes a failed base through untouched, so the lookups in `base_directory` can be nested and the
// first error text still reaches the page.
PathResult below(PathResult base, std::string_view name) {
  if (!base) return base;
  return *base / name;
}

// `call.app` must be set for the application data and log folders, which come from the app handle.
// `call.context` may be null; the built-in identifier then names the configuration and cache
// folders. Nothing here creates a folder or checks that it exists.
PathResult base_directory(const PluginCall& call, std::int64_t number) {
  using B = BaseDirectory;
  const std::string identifier =
      call.context ? call.context->settings.identifier : std::string(config::kIdentifier);
  switch (static_cast<B>(number)) {
    case B::Audio: return below(home(), "Music");
    case B::Cache: return xdg(Setting::xdg_cache_home, ".cache");
    case B::Config: return xdg(Setting::xdg_config_home, ".config");
    case B::Data:
    case B::LocalData: return xdg(Setting::xdg_data_home, ".local/share");
    case B::Document: return below(home(), "Documents");
    case B::Download: return below(home(), "Downloads");
    case B::Picture: return below(home(), "Pictures");
    case B::Public: return below(home(), "Public");
    case B::Video: return below(home(), "Videos");
    case B::Resource: return executable_dir();
    case B::Temp: return fs::path(read_setting(Setting::temp_dir).value_or("/tmp"));
    case B::AppConfig: return below(xdg(Setting::xdg_config_home, ".config"), identifier);
    case B::AppData:
    case B::AppLocalData: return call.app->app_data_dir();
    case B::AppCache: return below(xdg(Setting::xdg_cache_home, ".cache"), identifier);
    case B::AppLog: return below(call.app->app_data_dir(), "logs");
    case B::Desktop: return below(home(), "Desktop");
    case B::Executable: return xdg(Setting::xdg_bin_home, ".local/bin");
    case B::Font: return below(xdg(Setting::xdg_data_home, ".local/share"), "fonts");
    case B::Home: return home();
    case B::Runtime:
      if (auto value = read_setting(Setting::xdg_runtime_dir)) return fs::path(*value);
      return std::unexpected(std::string("No runtime folder known: XDG_RUNTIME_DIR is not set"));
    case B::Template: return below(home(), "Templates");
  }
  // Reached for a number without a case, such as 0 or 24.
  return std::unexpected(fmt::format("Unknown base directory {}", number));
}

// A path without a trailing separator (but "/" stays), "." for nothing.
std::string normal_text(const fs::path& path) {
  // The clean-up is done on the text alone, without touching the disk: "a/b/../c/" becomes "a/c",
  // and "a/.." becomes ".". A symbolic link before ".." is therefore dropped, not followed.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// Parts are glued as text because the path operator would let a later absolute part replace the
// earlier ones. {"/a", "", "/b"} gives "/a//b", which `normal_text` then reduces to "/a/b".
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += '/';
    text += part;
  }
  return text;
}

// The list is decoded first and its elements one by one after it. The first element that is not a
// text fails the whole call, reported under the argument name "paths".
std::expected<std::vector<std::string>, std::string> texts(const Json& args, std::string_view command) {
  auto decoded = decode_args(args, command, SequenceArg{"paths"});
  RETURN_IF_ERROR(decoded);
  std::vector<std::string> out;
  for (const Json& part : std::get<0>(*decoded)) {
    auto read = TextArg{"paths"}.read(part);
    if (!read) return std::unexpected(invalid_arg_error("paths", command, read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

std::expected<std::string, std::string> one_path(const Json& args, std::string_view command) {
  auto decoded = decode_args(args, command, TextArg{"path"});
  RETURN_IF_ERROR(decoded);
  return std::get<0>(std::move(*decoded));
}

CommandResult text_result(std::expected<std::string, std::string> text) {
  RETURN_IF_ERROR(text);
  return CommandValue(Json(std::move(*text)));
}

CommandResult resolve_directory(const PluginCall& call) {
  auto decoded = decode_args(call.args, "resolve_directory", I64Arg{"directory"});
  RETURN_IF_ERROR(decoded);
  auto base = base_directory(call, std::get<0>(*decoded));
  RETURN_IF_ERROR(base);
  const Json* given = find_arg(call.args, "path");
  // A missing `path` and a null one mean the same: the base folder is returned as it was found,
  // without normalising.
  if (given == nullptr || given->is_null()) return CommandValue(Json(base->string()));
  auto text = TextArg{"path"}.read(*given);
  if (!text) return std::unexpected(invalid_arg_error("path", "resolve_directory", text.error()));
  // The absolute check has to come before the join, since joining "/base" with "/etc" would give
  // "/etc" and lose the base.
  const fs::path relative(*text);
  // The answer stays inside the folder the page asked for.
  if (relative.is_absolute()) return std::unexpected(fmt::format("Path {} is not relative", *text));
  // Compares whole components, so "a..b" is accepted, while "a/../b" is refused even though it
  // would end up below the base.
  for (const auto& part : relative)
    if (part == "..") return std::unexpected(fmt::format("Path {} leaves its base directory", *text));
  // An empty `path` leaves a trailing separator after the join; `normal_text` takes it off again.
  return CommandValue(Json(normal_text(*base / relative)));
}

// Handles the path commands that answer with a text. A name that matches no branch ends in the
// basename code, so the caller must let only known commands through.
std::expected<std::string, std::string> path_answer(std::string_view command, const PluginCall& call) {
  if (command == "resolve" || command == "join") {
    auto parts = texts(call.args, command);
    RETURN_IF_ERROR(parts);
    if (command == "join") return normal_text(fs::path(joined(*parts)));
    fs::path resolved;
    // Walks from the last part to the first and stops at the first absolute path: {"/a", "b",
    // "/c", "d"} gives "d", then "/c/d", and never looks at "b" or "/a". If no part is absolute,
    // the working folder goes in front.
    for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
      if (it->empty()) continue;
      resolved = resolved.empty() ? fs::path(*it) : fs::path(*it) / resolved;
      if (resolved.is_absolute()) break;
    }
    if (!resolved.is_absolute()) resolved = fs::current_path() / resolved;
    return normal_text(resolved);
  }
  auto text = one_path(call.args, command);
  if (!text) return text;
  const fs::path path(normal_text(fs::path(*text)));
  if (command == "normalize") return path.string();
  if (command == "dirname") {
    // A bare name such as "file" has no parent and "/" would be its own, so both fail; "/a" gives
    // "/".
    if (!path.has_parent_path() || path == path.root_path()) {
      return std::unexpected(fmt::format("Path {} has no parent", *text));
    }
    return path.parent_path().string();
  }
  if (command == "extname") {
    // A leading dot alone does not make an extension, so ".profile" fails here, while "a.tar.gz"
    // gives "gz" without its dot.
    if (!path.has_extension()) return std::unexpected(fmt::format("Path {} has no extension", *text));
    return path.extension().string().substr(1);
  }
  // basename
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") {
    return std::unexpected(fmt::format("Path {} has no file name", *text));
  }
  std::string name = path.filename().string();
  if (const Json* ext = find_arg(call.args, "ext"); ext != nullptr && !ext->is_null()) {
    auto suffix = TextArg{"ext"}.read(*ext);
    if (!suffix) return std::unexpected(invalid_arg_error("ext", command, suffix.error()));
    // The suffix is compared literally, dot included: "report.pdf" with ".pdf" gives "report",
    // with "pdf" it gives "report.". A name equal to the suffix is kept whole, so the answer is
    // never empty.
    if (!suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix)) {
      name.resize(name.size() - suffix->size());
    }
  }
  return name;
}

// The first variable that is set decides, in the order listed. "en_GB.UTF-8" becomes "en-GB" and
// "de_DE@euro" becomes "de-DE"; "C" or "POSIX" ends the search with no locale, even if a later
// variable names one.
std::optional<std::string> os_locale() {
  for (Setting variable : {Setting::locale_all, Setting::locale_messages, Setting::lang}) {
    auto value = read_setting(variable);
    if (!value) continue;
    std::string tag = value->substr(0, value->find_first_of(".@"));
    if (tag == "C" || tag == "POSIX" || tag.empty()) return std::nullopt;
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag;
  }
  return std::nullopt;
}

// The distribution's version (VERSION_ID of os-release), else the kernel's.
std::string os_version() {
  // A file that cannot be opened yields no lines, so the loop moves on to the next one. An empty
  // VERSION_ID is skipped too.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      std::string value = line.substr(11);
      // Strips one pair of quotes: "12" in quotes becomes 12. The size check keeps a lone quote
      // character from making the length negative.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  struct utsname name {};
  return ::uname(&name) == 0 ? name.release : "";
}

}  // namespace

CommandResult path_command(std::string_view command, const PluginCall& call) {
  if (command == "resolve_directory") return resolve_directory(call);
  if (command == "is_absolute") {
    auto text = one_path(call.args, command);
    RETURN_IF_ERROR(text);
    return CommandValue(Json(fs::path(*text).is_absolute()));
  }
  // This list guards the fall-through to basename in `path_answer`; a new text command needs an
  // entry here and a branch there.
  for (std::string_view known : {"resolve", "normalize", "join", "dirname", "extname", "basename"}) {
    if (command == known) return text_result(path_answer(command, call));
  }
  return std::unexpected(command_not_found(command));
}

CommandResult os_command(std::string_view command, const PluginCall&) {
  struct utsname name {};
  const bool known = ::uname(&name) == 0;
  if (command == "arch") return CommandValue(Json(known ? name.machine : "x86_64"));
  if (command == "exe_extension") return CommandValue(Json(""));
  if (command == "family") return CommandValue(Json("unix"));
  if (command == "locale") {
    auto locale = os_locale();
    return CommandValue(locale ? Json(*locale) : Json());
  }
  if (command == "os_type" || command == "platform") return CommandValue(Json("linux"));
  if (command == "version") return CommandValue(Json(os_version()));
  return std::unexpected(command_not_found(command));
}

CommandResult process_command(std::string_view command, const PluginCall& call) {
  if (command == "exit") {
    std::int64_t code = 0;
    if (const Json* given = find_arg(call.args, "code"); given != nullptr && !given->is_null()) {
      auto read = I64Arg{"code"}.read(*given);
      if (!read) return std::unexpected(invalid_arg_error("code", command, read.error()));
      // The code is read as 64 bits and checked before the cast to int, so 2147483648 is refused
      // and not wrapped to a negative exit code.
      if (*read < INT32_MIN || *read > INT32_MAX) {
        return std::unexpected(invalid_arg_error(
            "code", command, fmt::format("invalid value: integer `{}`, expected i32", *read)));
      }
      code = *read;
    }
    log_info(kProcessLog, "Exit asked for with code {}; stopping", code);
    call.app->exit(static_cast<int>(code));
    return CommandValue(Json());
  }
  if (command == "restart") {
    call.app->restart();
    return CommandValue(Json());
  }
  return std::unexpected(command_not_found(command));
}

CommandResult shell_open(const PluginCall& call) {
  auto path = decode_args(call.args, "open", TextArg{"path"});
  RETURN_IF_ERROR(path);
  if (const Json* with = find_arg(call.args, "with"); with != nullptr && !with->is_null()) {
    return std::unexpected(std::string("Opening with a chosen program is not supported"));
  }
  // Without a context, or without a "shell" entry, the plug-in is given null settings; `programs`
  // stays unset only when there is no context.
  Json settings;
  std::optional<std::vector<std::string>> programs;
  if (call.context != nullptr) {
    if (auto it = call.context->settings.plugins.find("shell"); it != call.context->settings.plugins.end()) {
      settings = it->second;
    }
    programs = call.context->settings.bundle.external_bin;
  }
  const platform::ShellPlugin plugin(settings, std::move(programs), executable_dir());
  auto opened = plugin.open(std::get<0>(*path));
  RETURN_IF_ERROR(opened);
  return CommandValue(Json());
}

// The check itself is not answered here: it has its own coroutine, `updater_check`, and its name
// would get the not-found error.
CommandResult updater_command(std::string_view command, const PluginCall&) {
  if (command == "download" || command == "install" || command == "download_and_install") {
    return std::unexpected(std::string(platform::kInstallNotSupported));
  }
  return std::unexpected(command_not_found(command));
}

// `call` is taken by value so that it lives in the coroutine's own frame across the wait.
boost::asio::awaitable<CommandResult> updater_check(PluginCall call) {
  const auto* context = call.context;
  // The empty iterator is only a placeholder: the null test on the next line comes first, so it is
  // never compared or read.
  auto it = context ? context->settings.plugins.find("updater") : platform::PluginSettings::const_iterator{};
  if (context == nullptr || it == context->settings.plugins.end()) {
    co_return std::unexpected(std::string("The updater is not configured"));
  }
  auto settings = platform::read_updater_settings(it->second);
  if (!settings)
    co_return std::unexpected(fmt::format("The updater is not configured: {}", settings.error()));
  // The job owns its settings and version text, so the blocking thread reads nothing from the
  // context. A build without a version is checked as "0.0.0".
  auto job = [settings = std::move(*settings), current = context->settings.version.value_or("0.0.0")] {
    return platform::check_for_update(settings, current);
  };
  auto found = co_await run_blocking(BlockingWork::transfers, std::move(job));
  CO_RETURN_IF_ERROR(found);
  // Two layers are unwrapped: a failed check has already returned its error, and an empty result
  // means no update, answered with null.
  if (!*found) co_return CommandValue(Json());
  co_return CommandValue(platform::update_found_json(**found));
}

}  // namespace tavolin::shell
