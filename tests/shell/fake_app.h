#pragma once
// A headless application for unit tests: a temporary data folder, windows
// that exist until closed, window-thread tasks kept until the test runs them,
// and a helper that dispatches one call and waits for its reply.
#include "platform/desktop/app.h"
#include "shell/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavolin::testing {

class FakeApp : public platform::AppHandle {
 public:
  FakeApp() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("tavolin-shell-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~FakeApp() override {
    std::error_code ignored;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  void fail_data_dir(std::string message) { data_dir_error_ = std::move(message); }
  void close_window(std::string_view label) { windows_.erase(std::string(label)); }
  void stop_window_thread() { window_thread_running_ = false; }
  // Runs what was queued for the window thread, as its event loop would.
  void run_window_tasks() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& task : tasks) task();
  }
  std::size_t queued_tasks() const { return tasks_.size(); }
  const platform::WindowState& main_window() const { return main_; }

  void emit(std::string_view, const Json&) override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_dir_error_) return std::unexpected(*data_dir_error_);
    return dir_;
  }
  bool run_on_window_thread(std::function<void()> task) override {
    if (!window_thread_running_) return false;
    tasks_.push_back(std::move(task));
    return true;
  }
  bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }
  bool set_fullscreen(std::string_view label, bool on) override {
    return main_op(label, [&] { main_.fullscreen = on; });
  }
  bool set_decorations(std::string_view label, bool on) override {
    return main_op(label, [&] { main_.decorations = on; });
  }
  bool show(std::string_view label) override {
    return main_op(label, [&] { main_.visible = true; });
  }
  bool unminimize(std::string_view label) override {
    return main_op(label, [&] { main_.minimized = false; });
  }
  bool set_focus(std::string_view label) override {
    return main_op(label, [&] { ++main_.focus_requests; });
  }
  bool force_foreground(std::string_view label) override {
    return main_op(label, [&] { ++main_.foreground_requests; });
  }
  bool move_webview_focus(std::string_view label) override {
    return main_op(label, [&] { ++main_.webview_focus_requests; });
  }
  void exit(int) override {}

 private:
  bool main_op(std::string_view label, const std::function<void()>& op) {
    if (!has_window(label)) return false;
    if (label == "main") op();
    return true;
  }

  std::filesystem::path dir_;
  std::optional<std::string> data_dir_error_;
  std::set<std::string, std::less<>> windows_{"main", "customer-display"};
  bool window_thread_running_ = true;
  std::vector<std::function<void()>> tasks_;
  platform::WindowState main_;
};

// Points the per-user folders at `dir` for the life of a test, so that the
// registry of this machine (kept under them on Linux) starts empty and the
// user's own is never written. The print server and the serial device folder
// point there too, so that this machine's printers and ports stay out of the
// answers.
class ScopedUserFolders {
 public:
  explicit ScopedUserFolders(const std::filesystem::path& dir) {
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, dir.c_str(), 1);
    }
  }
  ~ScopedUserFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "HOME",           "XDG_DATA_HOME", "XDG_CONFIG_HOME",          "XDG_STATE_HOME",
      "XDG_CACHE_HOME", "CUPS_SERVER",   "TAVOLIN_SERIAL_DEVICE_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The outcome of one dispatched call once the dispatcher and its task have
// let go of it, so `replies` is final.
struct Outcome {
  bool dispatched = false;
  int replies = 0;
  std::optional<platform::CommandResult> reply;
  std::vector<std::pair<std::int64_t, Json>> channel_messages;

  // The reply as text: the JSON, or "error: " and the error text.
  std::string text() const {
    if (!reply) return "<no reply>";
    if (!*reply) return "error: " + reply->error();
    if (const Json* json = std::get_if<Json>(&**reply)) return json->dump();
    return "<bytes>";
  }
};

inline Outcome dispatch(const std::shared_ptr<platform::AppHandle>& app, std::string name,
                        Json args = Json::object()) {
  struct Shared {
    std::mutex mutex;
    Outcome outcome;
  };
  auto shared = std::make_shared<Shared>();
  platform::CommandCall call;
  call.name = std::move(name);
  call.args = std::move(args);
  call.reply = [shared](platform::CommandResult result) {
    std::lock_guard lock(shared->mutex);
    ++shared->outcome.replies;
    shared->outcome.reply = std::move(result);
  };
  call.send_channel = [shared](std::int64_t channel, Json message) {
    std::lock_guard lock(shared->mutex);
    shared->outcome.channel_messages.emplace_back(channel, std::move(message));
  };
  // Only the call's two functions keep `shared` alive from here on.
  auto keep = shared;
  shared.reset();
  const bool dispatched = shell::dispatch_command(app, std::move(call));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (keep.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard lock(keep->mutex);
  Outcome outcome = keep->outcome;
  outcome.dispatched = dispatched;
  return outcome;
}

}  // namespace tavolin::testing
