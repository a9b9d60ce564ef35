#pragma once
// What a test needs to run the till with its real window: a virtual X display
// without a window manager (Xvfb) and a session bus of its own for the web
// process, both ended (by their own pids) when the object goes.
//
//   auto display = VirtualDisplay::start(dir, 1024, 768);
//   if (!display) GTEST_SKIP() << display.error();
//   options.extra_env = display->till_env();
#include <sys/types.h>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavolin::testing {

// The program `name` as PATH finds it.
std::optional<std::filesystem::path> find_program(std::string_view name);

// A helper program of the test, ended (by its own pid) when the object goes.
class HelperProcess {
 public:
  HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  HelperProcess(HelperProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~HelperProcess();

  // Its output and errors go to `log`; `keep_fd`, when given, is handed to
  // the program as the same descriptor.
  bool start(const std::vector<std::string>& args, const std::filesystem::path& log, int keep_fd = -1);
  // Ends it (SIGTERM) and waits for it; nothing when it is not running.
  void stop();
  // Runs to the end; its exit code, or -1.
  static int run(const std::vector<std::string>& args, const std::filesystem::path& log);

 private:
  pid_t pid_ = -1;
};

class VirtualDisplay {
 public:
  // Xvfb with one screen of `width` x `height`, and dbus-daemon; their logs
  // go into `dir`. Fails with the reason when a program is missing or does
  // not come up.
  static std::expected<VirtualDisplay, std::string> start(const std::filesystem::path& dir, int width,
                                                          int height);

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }
  // Ends the X server alone, as a display that goes away under its clients.
  void end_server() { server_.stop(); }
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for the till.
  std::vector<std::pair<std::string, std::string>> till_env() const;

 private:
  VirtualDisplay() = default;
  HelperProcess server_;
  HelperProcess bus_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace tavolin::testing
