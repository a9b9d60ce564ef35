/*
 * Runs the shell without a display: windows are state records in windows_, and an asio context
 * stands in for the window thread. Window requests meet in request, which changes a record at once
 * on the loop thread and otherwise posts the change to the loop. Events go out through hooks that
 * are copied under hooks_mutex_ and called after it is released. The loop runs in run_event_loop
 * or in steps through poll, until exit stops the context.
 */
#include "platform/desktop/headless_app.h"

#include "platform/os/paths.h"

#include <boost/asio/post.hpp>

namespace tavolin::platform {

// An empty resolver is replaced by app_data_dir_from_env, so app_data_dir can call the member
// without a check.
HeadlessApp::HeadlessApp(DataDirResolver resolve_data_dir)
    : resolve_data_dir_(resolve_data_dir ? std::move(resolve_data_dir)
                                         : DataDirResolver(app_data_dir_from_env)),
      work_(context_.get_executor()) {}

void HeadlessApp::emit(std::string_view event, const Json& payload) {
  std::shared_ptr<const EventSink> sink;
  {
    // The shared copy keeps the sink alive if another thread replaces it during the call, and
    // calling it unlocked lets the sink set hooks itself without deadlock.
    std::lock_guard lock(hooks_mutex_);
    sink = event_sink_;
  }
  if (sink) (*sink)(event, payload);
}

std::expected<std::filesystem::path, std::string> HeadlessApp::app_data_dir() const {
  return resolve_data_dir_();
}

bool HeadlessApp::run_on_window_thread(std::function<void()> task) {
  // True means queued, not run: a task still waiting when exit stops the context is not run by
  // that loop.
  if (stopped_) return false;
  boost::asio::post(context_, std::move(task));
  return true;
}

bool HeadlessApp::has_window(std::string_view label) const { return windows_.exists(label); }

bool HeadlessApp::request(std::string_view label, std::function<void(WindowState&)> change) {
  if (!windows_.exists(label)) return false;
  // On the window thread the request takes effect at once, so that what
  // set-up asked for is visible to the first bridge client.
  if (context_.get_executor().running_in_this_thread()) {
    // This branch is taken only inside a handler of run or poll; a request made before the loop
    // starts is queued, even on the same thread.
    windows_.update(label, change);
    return true;
  }
  // A window destroyed before the loop gets here simply misses the request.
  return run_on_window_thread(
      [this, label = std::string(label), change = std::move(change)] { windows_.update(label, change); });
}

bool HeadlessApp::set_fullscreen(std::string_view label, bool on) {
  return request(label, [on](WindowState& s) { s.fullscreen = on; });
}

bool HeadlessApp::set_decorations(std::string_view label, bool on) {
  return request(label, [on](WindowState& s) { s.decorations = on; });
}

bool HeadlessApp::show(std::string_view label) {
  return request(label, [](WindowState& s) { s.visible = true; });
}

bool HeadlessApp::unminimize(std::string_view label) {
  return request(label, [](WindowState& s) { s.minimized = false; });
}

bool HeadlessApp::set_focus(std::string_view label) {
  // Focus requests are counted rather than flagged, so two calls raise the count by 2.
  return request(label, [](WindowState& s) { ++s.focus_requests; });
}

bool HeadlessApp::force_foreground(std::string_view label) {
  return request(label, [](WindowState& s) { ++s.foreground_requests; });
}

bool HeadlessApp::move_webview_focus(std::string_view label) {
  return request(label, [](WindowState& s) { ++s.webview_focus_requests; });
}

std::optional<WindowState> HeadlessApp::window_state(std::string_view label) const {
  return windows_.state(label);
}

std::expected<AssetResponse, std::string> HeadlessApp::fetch_asset(std::string_view target) const {
  // Until a context with assets is adopted, the base class answers.
  if (!app_context_ || !app_context_->assets) return AppHandle::fetch_asset(target);
  return serve_asset(*app_context_->assets, app_context_->settings.security, target);
}

void HeadlessApp::adopt_context(AppContext context) {
  app_context_ = std::move(context);
  if (app_context_->assets) app_context_->assets->setup();
}

void HeadlessApp::exit(int code) {
  exit_code_ = code;
  // The code is stored before the stop, so run_event_loop returns it once run ends.
  stopped_ = true;
  context_.stop();
}

void HeadlessApp::set_window_event_hook(WindowEventHook hook) {
  std::lock_guard lock(hooks_mutex_);
  window_event_hook_ = std::move(hook);
}

void HeadlessApp::set_event_sink(EventSink sink) {
  // An empty sink is stored as null, which makes emit drop events. After the swap the old sink is
  // released only once the lock is gone, because shared is declared before it.
  auto shared = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(hooks_mutex_);
  event_sink_.swap(shared);
}

void HeadlessApp::set_targeted_event_sink(TargetedEventSink sink) {
  auto shared = sink ? std::make_shared<const TargetedEventSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(hooks_mutex_);
  targeted_event_sink_.swap(shared);
}

void HeadlessApp::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  std::shared_ptr<const TargetedEventSink> sink;
  {
    std::lock_guard lock(hooks_mutex_);
    sink = targeted_event_sink_;
  }
  if (sink) (*sink)(target, event, payload);
}

std::vector<std::string> HeadlessApp::window_labels() const { return windows_.labels(); }

void HeadlessApp::restart() {
  restart_ = true;
  exit(0);
}

bool HeadlessApp::open_window(std::string_view label) { return windows_.open(label); }

bool HeadlessApp::open_window(const WindowDefinition& definition) {
  return windows_.open(definition.label, initial_window_state(definition));
}

std::optional<Json> HeadlessApp::window_report(std::string_view label) const {
  auto state = windows_.state(label);
  if (!state) return std::nullopt;
  return window_state_json(*state);
}

bool HeadlessApp::destroy_window(std::string_view label) {
  if (!windows_.destroy(label)) return false;
  WindowEventHook hook;
  {
    std::lock_guard lock(hooks_mutex_);
    hook = window_event_hook_;
  }
  // The window is already gone when the hook runs, and a second destroy returns false without an
  // event.
  if (hook) hook(label, WindowEvent::Destroyed);
  return true;
}

int HeadlessApp::run_event_loop() {
  context_.run();
  return exit_code_;
}

void HeadlessApp::poll() {
  // A stopped context runs nothing until it is restarted; poll then runs the ready handlers
  // without waiting for more.
  context_.restart();
  context_.poll();
}

}  // namespace tavolin::platform
