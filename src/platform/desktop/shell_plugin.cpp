#include "platform/desktop/shell_plugin.h"

#include "common/os_error.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <regex>
#include <thread>

extern char** environ;

namespace tavolin::platform {

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("No program to start"));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); error != 0) {
    return std::unexpected(fmt::format("Failed to start {}: {}", argv[0], os_error_text(error)));
  }
  // Reaped in the background so no finished opener stays behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return {};
}

ShellPlugin::ShellPlugin(const Json& settings, std::optional<std::vector<std::string>> external_programs,
                         std::filesystem::path executable_dir, ProgramLauncher launcher)
    : external_programs_(std::move(external_programs)),
      executable_dir_(std::move(executable_dir)),
      launcher_(std::move(launcher)) {
  if (settings.is_object()) {
    if (auto open = settings.find("open"); open != settings.end()) {
      if (open->is_boolean() && open->get<bool>()) open_pattern_ = std::string(kOpenPattern);
      if (open->is_string()) open_pattern_ = open->get<std::string>();
    }
  }
}

std::expected<void, std::string> ShellPlugin::open(std::string_view target) const {
  bool allowed = false;
  if (open_pattern_) {
    try {
      allowed = std::regex_search(target.begin(), target.end(), std::regex(*open_pattern_));
    } catch (const std::regex_error&) {
      allowed = false;
    }
  }
  if (!allowed) {
    return std::unexpected(fmt::format("Not allowed to open {}: it does not match {}", target,
                                       open_pattern_.value_or("any pattern")));
  }
  return launcher_({std::string(kSystemOpener), std::string(target)});
}

std::expected<std::filesystem::path, std::string> ShellPlugin::sidecar_path(std::string_view name) const {
  const bool listed =
      external_programs_ && std::ranges::find(*external_programs_, name) != external_programs_->end();
  if (!listed) return std::unexpected(fmt::format("Program {} is not a listed sidecar", name));
  return executable_dir_ / std::filesystem::path(name).filename();
}

}  // namespace tavolin::platform
