#pragma once
// The shell plug-in's two ways out of the page: opening a web, mail or
// telephone address with the system's handler, and starting a program shipped
// beside the executable (the card-payment program). Both start the program
// with an argument vector; no command line is ever given to a shell.
#include "common/json.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

// What {"open": true} admits: a mail address, a telephone number, or an
// "http"/"https" address.
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The system's handler of addresses on this platform.
inline constexpr std::string_view kSystemOpener = "xdg-open";

// Starts argv[0] (looked up on PATH) with `argv` and does not wait for it.
using ProgramLauncher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

class ShellPlugin {
 public:
  // `settings` is the plug-in's value of the plug-in settings: "open" true
  // admits `kOpenPattern`, a text admits that pattern instead, and without it
  // nothing may be opened. `external_programs` is the bundle's list.
  ShellPlugin(const Json& settings, std::optional<std::vector<std::string>> external_programs,
              std::filesystem::path executable_dir, ProgramLauncher launcher = launch_detached);

  // Opens `target` with `kSystemOpener` once it matches the pattern. Fails
  // with "Not allowed to open {target}: it does not match {pattern}" before
  // anything is started.
  std::expected<void, std::string> open(std::string_view target) const;

  // Where the listed program `name` is: beside the executable. Fails with
  // "Program {name} is not a listed sidecar" unless `name` equals an entry
  // byte for byte.
  std::expected<std::filesystem::path, std::string> sidecar_path(std::string_view name) const;

 private:
  std::optional<std::string> open_pattern_;
  std::optional<std::vector<std::string>> external_programs_;
  std::filesystem::path executable_dir_;
  ProgramLauncher launcher_;
};

}  // namespace tavolin::platform
