#pragma once
// The application handle of this Linux build: no display, a window model in
// place of real windows, and an event loop on the thread that calls
// `run_event_loop` (the window thread). Window requests are messages to that
// loop, as with the desktop shell: they return at once and take effect when
// the loop handles them. Window events go to whatever sink the shell layer
// installs (the command bridge).
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/shell_app.h"
#include "platform/desktop/window_model.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace tavolin::platform {

class HeadlessApp final : public ShellApp {
 public:
  using DataDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

  // `resolve_data_dir` defaults to the XDG rule of paths.h.
  explicit HeadlessApp(DataDirResolver resolve_data_dir = {});

  void emit(std::string_view event, const Json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  bool run_on_window_thread(std::function<void()> task) override;
  bool has_window(std::string_view label) const override;
  bool set_fullscreen(std::string_view label, bool on) override;
  bool set_decorations(std::string_view label, bool on) override;
  bool show(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool set_focus(std::string_view label) override;
  bool force_foreground(std::string_view label) override;
  bool move_webview_focus(std::string_view label) override;
  std::optional<WindowState> window_state(std::string_view label) const override;
  std::expected<AssetResponse, std::string> fetch_asset(std::string_view target) const override;
  void exit(int code) override;
  std::vector<std::string> window_labels() const override;
  void emit_to(std::string_view target, std::string_view event, const Json& payload) override;
  void restart() override;
  // Whether the loop ended through `restart`.
  bool restart_requested() const override { return restart_; }

  // Takes the application context, whole; call once, before the event loop
  // runs. The context is only read afterwards, from any thread.
  void adopt_context(AppContext context) override;
  const AppContext* context() const override { return app_context_ ? &*app_context_ : nullptr; }

  // Shell side. The hook is called on the window thread for every window
  // event; the sink from any thread and must not block.
  void set_window_event_hook(WindowEventHook hook) override;
  void set_event_sink(EventSink sink) override;
  void set_targeted_event_sink(TargetedEventSink sink) override;

  // Creating and destroying windows, as the user or the interface does it.
  // Call on the window thread; false when the window exists / does not exist.
  // Destroying runs the window-event hook before returning.
  bool open_window(std::string_view label) override;
  // Only the label is kept: nothing is drawn.
  bool open_window(const WindowDefinition& definition) override;
  bool destroy_window(std::string_view label) override;
  std::optional<Json> window_report(std::string_view label) const override;

  // Runs the event loop on the calling thread until `exit`; returns its code.
  int run_event_loop() override;
  // Handles what is queued without waiting (tests drive the loop this way).
  void poll();

 private:
  bool request(std::string_view label, std::function<void(WindowState&)> change);

  DataDirResolver resolve_data_dir_;
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  WindowModel windows_;
  std::optional<AppContext> app_context_;
  std::atomic<bool> stopped_ = false;
  std::atomic<int> exit_code_ = 0;
  std::atomic<bool> restart_ = false;
  mutable std::mutex hooks_mutex_;
  WindowEventHook window_event_hook_;
  // Shared, so that an event takes its own reference rather than a copy of
  // the function (and its captures) under the mutex; null when unset.
  std::shared_ptr<const EventSink> event_sink_;
  std::shared_ptr<const TargetedEventSink> targeted_event_sink_;
};

}  // namespace tavolin::platform
