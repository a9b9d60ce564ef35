#include "platform/desktop/gtk/gtk_shell.h"

#include "common/hex.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/settings.h"
#include "platform/desktop/access.h"
#include "platform/desktop/gtk/display_watch.h"
#include "platform/desktop/page_bridge.h"
#include "platform/desktop/security_policy.h"
#include "platform/desktop/window_model.h"
#include "platform/os/paths.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin::platform {
namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::platform::gtk";
constexpr const char* kScheme = "tavolin";

// The address a web view loads for a window's page.
std::string page_address(const WindowUrl& url) {
  if (url.kind != WindowUrl::Kind::app) return url.text;
  std::string_view path = url.text;
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

// The window's frame as its definition asks: title, sizes, place, stacking
// and icon.
void shape_window(GtkWindow* window, const WindowDefinition& definition, GdkPixbuf* icon) {
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(definition.width),
                              static_cast<int>(definition.height));
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_keep_above(window, definition.always_on_top);
  gtk_window_set_keep_below(window, definition.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_accept_focus(window, definition.focusable);
  if (definition.min_width || definition.min_height) {
    gtk_widget_set_size_request(GTK_WIDGET(window), static_cast<int>(definition.min_width.value_or(-1)),
                                static_cast<int>(definition.min_height.value_or(-1)));
  }
  if (definition.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (definition.x && definition.y) {
    gtk_window_move(window, static_cast<int>(*definition.x), static_cast<int>(*definition.y));
  }
  if (icon) gtk_window_set_icon(window, icon);
}

void configure_view(WebKitWebView* view, const WindowDefinition& definition) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !definition.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, definition.devtools.value_or(false));
  if (definition.user_agent) webkit_settings_set_user_agent(settings, definition.user_agent->c_str());
  if (definition.background_color) {
    const auto& c = *definition.background_color;
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
  }
}

// The window's first state on screen: full-screen, maximised, shown, focused.
void present_window(GtkWindow* window, const WindowDefinition& definition) {
  if (definition.fullscreen) gtk_window_fullscreen(window);
  if (definition.maximized) gtk_window_maximize(window);
  if (definition.visible) {
    gtk_widget_show_all(GTK_WIDGET(window));
    if (definition.focus) gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  }
}

// A task posted to the GLib main context; freed whether or not it ran.
gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

class GtkShell final : public ShellApp, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell();
  ~GtkShell() override;

  void emit(std::string_view event, const Json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return app_data_dir_from_env();
  }
  bool run_on_window_thread(std::function<void()> task) override;
  bool has_window(std::string_view label) const override { return model_.exists(label); }
  bool set_fullscreen(std::string_view label, bool on) override;
  bool set_decorations(std::string_view label, bool on) override;
  bool show(std::string_view label) override;
  bool unminimize(std::string_view label) override;
  bool set_focus(std::string_view label) override;
  bool force_foreground(std::string_view label) override;
  bool move_webview_focus(std::string_view label) override;
  std::optional<WindowState> window_state(std::string_view label) const override {
    return model_.state(label);
  }
  std::expected<AssetResponse, std::string> fetch_asset(std::string_view target) const override;
  void exit(int code) override;
  std::vector<std::string> window_labels() const override { return model_.labels(); }
  void emit_to(std::string_view target, std::string_view event, const Json& payload) override;
  void restart() override;

  void adopt_context(AppContext context) override;
  const AppContext* context() const override { return app_context_ ? &*app_context_ : nullptr; }
  void set_window_event_hook(WindowEventHook hook) override;
  void set_event_sink(EventSink sink) override;
  void set_targeted_event_sink(TargetedEventSink sink) override;
  void set_call_handler(CallHandler handler) override { call_handler_ = std::move(handler); }
  void set_display_lost_hook(DisplayLostHook hook) override;
  bool open_window(std::string_view label) override;
  bool open_window(const WindowDefinition& definition) override;
  bool destroy_window(std::string_view label) override;
  std::optional<Json> window_report(std::string_view label) const override;
  int run_event_loop() override;
  bool restart_requested() const override { return restart_; }

  // The display went away (display_watch.h): found between steps of the
  // loop, at every step from then on; or met under a call of the toolkit.
  void on_display_lost();
  void on_display_broken();

 private:
  // Marks the loop as ended with 1 and tells the hook; window thread.
  void end_for_lost_display(bool can_return);

  // One open window; window thread only. `serial` tells a window from a later
  // one of the same label, so that late replies never reach the wrong page.
  struct Window {
    GtkShell* shell = nullptr;
    std::string label;
    std::uint64_t serial = 0;
    WindowDefinition definition;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string token;
    bool loaded = false;
    std::int64_t page_calls = 0;
    std::int64_t events_delivered = 0;  // window events the page's bridge object took
  };

  bool on_window_thread() const { return std::this_thread::get_id() == window_thread_; }
  // Records `change` and performs `act` on the window thread; false when the
  // window does not exist.
  bool request(std::string_view label, std::function<void(WindowState&)> change,
               std::function<void(Window&)> act);
  Window* find(std::string_view label);
  Window* find(std::string_view label, std::uint64_t serial);
  void fit_to_monitor(Window& window);
  void evaluate(Window& window, const std::string& script);
  void deliver_event(Window& window, const std::string& script);
  void serve_asset_request(WebKitURISchemeRequest* request);
  void on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_destroyed(Window& window);
  static void disconnect(Window& window);
  // The page's scripts (set-up and the bridge under the window's token) and
  // its message handler; the caller owns the reference it gives.
  WebKitUserContentManager* page_content(Window& window);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  const std::thread::id window_thread_ = std::this_thread::get_id();
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WindowModel model_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // window thread
  std::uint64_t next_serial_ = 1;                                        // window thread
  std::optional<AppContext> app_context_;
  GdkPixbuf* icon_ = nullptr;
  CallHandler call_handler_;  // window thread
  std::atomic<bool> stopped_ = false;
  std::atomic<int> exit_code_ = 0;
  std::atomic<bool> restart_ = false;
  mutable std::mutex hooks_mutex_;
  WindowEventHook window_event_hook_;
  EventSink event_sink_;
  TargetedEventSink targeted_event_sink_;
  DisplayLostHook display_lost_hook_;  // window thread
  bool display_lost_ = false;          // window thread
};

GtkShell::GtkShell() : loop_(g_main_loop_new(nullptr, FALSE)) {}

// The windows, the web context and the loop go with the process. The shell
// is destroyed only once its loop has ended, and possibly on another thread
// (the last holder may be a task of the run time), where GTK must not be
// called; nothing of the toolkit can reach it after the loop.
GtkShell::~GtkShell() = default;

void GtkShell::emit(std::string_view event, const Json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(hooks_mutex_);
    sink = event_sink_;
  }
  if (sink) sink(event, payload);
  auto script = page_event_script(event, payload);
  run_on_window_thread([weak = weak_from_this(), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    for (auto& [label, window] : self->windows_) self->deliver_event(*window, script);
  });
}

void GtkShell::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  TargetedEventSink sink;
  {
    std::lock_guard lock(hooks_mutex_);
    sink = targeted_event_sink_;
  }
  if (sink) sink(target, event, payload);
  auto script = page_event_script(event, payload);
  run_on_window_thread([weak = weak_from_this(), target = std::string(target), script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (Window* window = self->find(target)) self->deliver_event(*window, script);
  });
}

void GtkShell::deliver_event(Window& window, const std::string& script) {
  struct Delivery {
    std::weak_ptr<GtkShell> shell;
    std::string label;
    std::uint64_t serial;
  };
  auto* delivery = new Delivery{weak_from_this(), window.label, window.serial};
  webkit_web_view_evaluate_javascript(
      window.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        auto shell = delivery->shell.lock();
        if (!shell || !taken) return;
        if (Window* window = shell->find(delivery->label, delivery->serial)) ++window->events_delivered;
      },
      delivery);
}

bool GtkShell::run_on_window_thread(std::function<void()> task) {
  if (stopped_) return false;
  // An idle source always waits for the loop, also on the window thread, so a
  // task never runs inside the step that queued it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
  return true;
}

GtkShell::Window* GtkShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkShell::Window* GtkShell::find(std::string_view label, std::uint64_t serial) {
  Window* window = find(label);
  return window && window->serial == serial ? window : nullptr;
}

bool GtkShell::request(std::string_view label, std::function<void(WindowState&)> change,
                       std::function<void(Window&)> act) {
  if (!model_.exists(label)) return false;
  auto apply = [this, label = std::string(label), change = std::move(change), act = std::move(act)] {
    Window* window = find(label);
    if (!window) return;  // destroyed before the loop got here
    model_.update(label, change);
    act(*window);
  };
  if (on_window_thread()) {
    apply();
    return true;
  }
  return run_on_window_thread([weak = weak_from_this(), apply = std::move(apply)] {
    if (auto self = weak.lock()) apply();
  });
}

void GtkShell::fit_to_monitor(Window& window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.window));
  GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_window_move(window.window, area.x, area.y);
  gtk_window_resize(window.window, area.width, area.height);
}

bool GtkShell::set_fullscreen(std::string_view label, bool on) {
  return request(
      label, [on](WindowState& s) { s.fullscreen = on; },
      [this, on](Window& w) {
        if (on) {
          gtk_window_fullscreen(w.window);
          fit_to_monitor(w);
        } else {
          gtk_window_unfullscreen(w.window);
          gtk_window_resize(w.window, static_cast<int>(w.definition.width),
                            static_cast<int>(w.definition.height));
        }
      });
}

bool GtkShell::set_decorations(std::string_view label, bool on) {
  return request(
      label, [on](WindowState& s) { s.decorations = on; },
      [on](Window& w) { gtk_window_set_decorated(w.window, on); });
}

bool GtkShell::show(std::string_view label) {
  return request(
      label, [](WindowState& s) { s.visible = true; },
      [](Window& w) { gtk_widget_show_all(GTK_WIDGET(w.window)); });
}

bool GtkShell::unminimize(std::string_view label) {
  return request(
      label, [](WindowState& s) { s.minimized = false; }, [](Window& w) { gtk_window_deiconify(w.window); });
}

// Both raise the window and ask for the keyboard: with a window manager
// through its activation request, without one by setting the input focus.
// Presenting a hidden window would show it; only `show` does that.
void present_if_shown(GtkWindow* window) {
  if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

bool GtkShell::set_focus(std::string_view label) {
  return request(
      label, [](WindowState& s) { ++s.focus_requests; }, [](Window& w) { present_if_shown(w.window); });
}

bool GtkShell::force_foreground(std::string_view label) {
  return request(
      label, [](WindowState& s) { ++s.foreground_requests; }, [](Window& w) { present_if_shown(w.window); });
}

bool GtkShell::move_webview_focus(std::string_view label) {
  return request(
      label, [](WindowState& s) { ++s.webview_focus_requests; },
      [](Window& w) { gtk_widget_grab_focus(GTK_WIDGET(w.view)); });
}

std::expected<AssetResponse, std::string> GtkShell::fetch_asset(std::string_view target) const {
  if (!app_context_ || !app_context_->assets) return AppHandle::fetch_asset(target);
  return serve_asset(*app_context_->assets, app_context_->settings.security, target);
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  stopped_ = true;
  // Through the loop, so that a request made before the loop runs still ends it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task,
                  new std::function<void()>([loop = loop_] { g_main_loop_quit(loop); }), free_task);
}

void GtkShell::restart() {
  restart_ = true;
  exit(0);
}

void GtkShell::adopt_context(AppContext context) {
  app_context_ = std::move(context);
  if (app_context_->assets) app_context_->assets->setup();
  if (const auto& icon = app_context_->default_window_icon;
      icon && icon->width > 0 && icon->height > 0 &&
      icon->rgba().size() >= std::size_t{4} * icon->width * icon->height) {
    // The pixels are static or owned by the context, which outlives every
    // window: GTK refers to them without a copy.
    icon_ = gdk_pixbuf_new_from_data(icon->rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                     static_cast<int>(icon->width), static_cast<int>(icon->height),
                                     static_cast<int>(icon->width * 4), nullptr, nullptr);
  }

  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = app_data_dir()) {
    // The pages' storage lives with the till's other data, not in a folder of
    // the toolkit's choosing.
    data = webkit_website_data_manager_new("base-data-directory", (*dir / "webview").c_str(),
                                           "base-cache-directory", (*dir / "webview-cache").c_str(), nullptr);
  }
  web_context_ = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure, so the page runs as a secure context; CORS-enabled, so its module
  // scripts load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void GtkShell::set_window_event_hook(WindowEventHook hook) {
  std::lock_guard lock(hooks_mutex_);
  window_event_hook_ = std::move(hook);
}

void GtkShell::set_event_sink(EventSink sink) {
  std::lock_guard lock(hooks_mutex_);
  event_sink_ = std::move(sink);
}

void GtkShell::set_targeted_event_sink(TargetedEventSink sink) {
  std::lock_guard lock(hooks_mutex_);
  targeted_event_sink_ = std::move(sink);
}

void GtkShell::set_display_lost_hook(DisplayLostHook hook) { display_lost_hook_ = std::move(hook); }

void GtkShell::on_display_lost() {
  if (!display_lost_) end_for_lost_display(true);
  // At once rather than through an idle task, which would never run: the
  // watch is ready at every step and goes first. A loop not yet running
  // ignores it; its first step comes here again. The hook may have asked
  // for another code: a lost display ends with 1.
  exit_code_ = 1;
  g_main_loop_quit(loop_);
}

void GtkShell::on_display_broken() { end_for_lost_display(false); }

void GtkShell::end_for_lost_display(bool can_return) {
  display_lost_ = true;
  stopped_ = true;
  exit_code_ = 1;
  if (display_lost_hook_) display_lost_hook_(can_return);
}

bool GtkShell::open_window(std::string_view label) {
  if (app_context_) {
    for (const auto& definition : app_context_->settings.windows) {
      if (definition.label == label) return open_window(definition);
    }
  }
  WindowDefinition definition;
  definition.label = std::string(label);
  return open_window(definition);
}

bool GtkShell::open_window(const WindowDefinition& definition) {
  if (!web_context_ || !model_.open(definition.label, initial_window_state(definition))) return false;
  auto owned = std::make_unique<Window>();
  Window& w = *owned;
  w.shell = this;
  w.label = definition.label;
  w.serial = next_serial_++;
  w.definition = definition;
  w.token = hex_encode(secure_random_bytes(16));

  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  shape_window(w.window, definition, icon_);
  WebKitUserContentManager* content = page_content(w);
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  configure_view(w.view, definition);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  windows_.emplace(w.label, std::move(owned));
  webkit_web_view_load_uri(w.view, page_address(definition.url).c_str());
  present_window(w.window, definition);
  return true;
}

WebKitUserContentManager* GtkShell::page_content(Window& w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script =
      page_initialization_script(app_context_->settings.security) + page_bridge_script(w.token);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kPageMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), &w);
  return content;
}

bool GtkShell::destroy_window(std::string_view label) {
  Window* window = find(label);
  if (!window) return false;
  gtk_widget_destroy(GTK_WIDGET(window->window));  // on_destroy does the rest
  return true;
}

std::optional<Json> GtkShell::window_report(std::string_view label) const {
  auto state = model_.state(label);
  auto it = windows_.find(label);
  if (!state || it == windows_.end()) return std::nullopt;
  const Window& w = *it->second;
  Json report = window_state_json(*state);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w.window, &x, &y);
  gtk_window_get_size(w.window, &width, &height);
  const char* uri = webkit_web_view_get_uri(w.view);
  report["loaded"] = w.loaded;
  report["url"] = uri ? uri : "";
  const char* title = webkit_web_view_get_title(w.view);
  report["title"] = title ? title : "";
  report["pageCalls"] = w.page_calls;
  report["eventsDelivered"] = w.events_delivered;
  report["active"] = static_cast<bool>(gtk_window_is_active(w.window));
  report["webviewFocused"] = static_cast<bool>(gtk_widget_has_focus(GTK_WIDGET(w.view)));
  report["decorated"] = static_cast<bool>(gtk_window_get_decorated(w.window));
  report["shown"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
  report["geometry"] = Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  return report;
}

int GtkShell::run_event_loop() {
  g_main_loop_run(loop_);
  return exit_code_;
}

void GtkShell::evaluate(Window& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve_asset_request(request);
}

void GtkShell::serve_asset_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the application's own origin is served; any other host of the
  // scheme would be a second origin with the same files.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const bool own = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
  if (uri) g_uri_unref(uri);
  auto answer = own ? fetch_asset(path ? path : "/")
                    : std::expected<AssetResponse, std::string>(
                          std::unexpected("asset not found: " + std::string(path ? path : "")));
  if (!answer) {
    GError* error =
        g_error_new_literal(g_quark_from_static_string("tavolin-asset"), 404, answer.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer->content_type.c_str());
  for (const auto& [name, value] : answer->headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->shell->on_page_message(*window, value, reply);
  return TRUE;
}

void GtkShell::on_page_message(Window& window, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply may come from any thread, at any later time: it holds its own
  // references and hands the answer to the window thread.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer = [weak = weak_from_this(), js, reply](const CommandResult& result) {
    auto text = page_reply(result);
    auto deliver = [js, reply, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    auto self = weak.lock();
    // A shell that has stopped leaves the page waiting; the process is ending.
    if (self) self->run_on_window_thread(std::move(deliver));
  };

  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  auto call = read_page_call(text, window.token);
  if (!call || !call_handler_) {
    answer(std::unexpected(call ? std::string("The till is shutting down") : call.error()));
    return;
  }
  ++window.page_calls;
  const char* uri = webkit_web_view_get_uri(window.view);
  CommandCall command;
  command.name = std::move(call->cmd);
  command.args = std::move(call->args);
  command.repeated_keys = std::move(call->repeated_keys);
  command.window = window.label;
  command.webview = window.label;
  command.url = uri ? uri : "";
  command.reply = std::move(answer);
  command.send_channel = [weak = weak_from_this(), label = window.label, serial = window.serial](
                             std::int64_t channel, Json message) {
    auto self = weak.lock();
    if (!self) return;
    self->run_on_window_thread([weak, label, serial, channel, message = std::move(message)] {
      auto self = weak.lock();
      if (!self) return;
      if (Window* window = self->find(label, serial))
        self->evaluate(*window, page_channel_script(channel, message));
    });
  };
  call_handler_(std::move(command));
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) window->loaded = false;
  if (event == WEBKIT_LOAD_FINISHED) window->loaded = true;
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->shell->on_destroyed(*window);
}

void GtkShell::disconnect(Window& window) {
  g_signal_handlers_disconnect_by_data(window.window, &window);
  g_signal_handlers_disconnect_by_data(window.view, &window);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window.view), &window);
}

void GtkShell::on_destroyed(Window& window) {
  const std::string label = window.label;
  // The content manager may outlive the view; nothing may reach `window`
  // once it is gone.
  disconnect(window);
  model_.destroy(label);
  windows_.erase(label);  // `window` is gone from here on
  WindowEventHook hook;
  {
    std::lock_guard lock(hooks_mutex_);
    hook = window_event_hook_;
  }
  if (hook) hook(label, WindowEvent::Destroyed);
}

}  // namespace

std::shared_ptr<ShellApp> open_gtk_shell() {
  const auto x11 = read_setting(Setting::x11_display);
  const auto wayland = read_setting(Setting::wayland_display);
  if (!x11 && !wayland) return nullptr;
  // GTK would set every category of the process locale from LANG and LC_*.
  // The till keeps "C", as it has headless, so that it answers alike with and
  // without its window (libc's error texts in its replies, and anything that
  // reads letters or numbers by the locale), but for LC_CTYPE's character set:
  // UTF-8, in which GTK reads and writes its text. The interface learns the
  // user's locale from the "locale" command, which reads the environment.
  gtk_disable_setlocale();
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
    log_warn(kLogTarget, "The locale C.UTF-8 is not installed; the window's text is read as ASCII");
  if (!gtk_init_check(nullptr, nullptr)) {
    log_warn(kLogTarget, "The display {} could not be opened", x11 ? *x11 : *wayland);
    return nullptr;
  }
  auto shell = std::make_shared<GtkShell>();
  watch_display(
      [weak = std::weak_ptr<GtkShell>(shell)] {
        if (auto live = weak.lock()) live->on_display_lost();
      },
      [weak = std::weak_ptr<GtkShell>(shell)] {
        if (auto live = weak.lock()) live->on_display_broken();
      });
  const char* name = gdk_display_get_name(gdk_display_get_default());
  log_info(kLogTarget, "The windows open on the display {}", name ? name : "");
  return shell;
}

}  // namespace tavolin::platform
