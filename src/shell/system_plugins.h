#pragma once
// The path, OS information, process, shell and updater plug-ins.
//
//   "plugin:path|resolve_directory" {directory, path?} -> the folder's path,
//        with `path` (relative, no "..") below it. `directory` is the number
//        of a base folder (see `BaseDirectory`); on Linux the XDG folders,
//        the application's own ones below them named by its identifier.
//   "plugin:path|resolve"   {paths} -> absolute, from the working folder
//   "plugin:path|normalize" {path}; "plugin:path|join" {paths}
//   "plugin:path|dirname" / "extname" / "basename" {path, ext?} / "is_absolute"
//   "plugin:os|arch" / "exe_extension" / "family" / "locale" / "os_type" /
//        "platform" / "version" -> texts ("x86_64", "", "unix", "en-GB" or
//        null, "linux", "linux", the distribution's or kernel's version)
//   "plugin:process|exit" {code?} -> ends the till with `code` (0 without)
//   "plugin:process|restart" -> the till starts again in place
//   "plugin:shell|open" {path, with?} -> null once the system's opener is
//        started, within the shell settings' pattern; a chosen program
//        (`with`) is refused
//   "plugin:updater|check" {} -> null, or the update found:
//        {currentVersion, version, date, body, rawJson}
//   "plugin:updater|download" / "install" / "download_and_install" -> fail
//        with "Installing updates is not supported on this platform": this
//        build installs no update, so it fetches none either
#include "shell/plugin_call.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace tavolin::shell {

// The numbers the page gives for base folders.
enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template
};

platform::CommandResult path_command(std::string_view command, const PluginCall& call);
platform::CommandResult os_command(std::string_view command, const PluginCall& call);
platform::CommandResult process_command(std::string_view command, const PluginCall& call);
platform::CommandResult shell_open(const PluginCall& call);
platform::CommandResult updater_command(std::string_view command, const PluginCall& call);
boost::asio::awaitable<platform::CommandResult> updater_check(PluginCall call);

}  // namespace tavolin::shell
