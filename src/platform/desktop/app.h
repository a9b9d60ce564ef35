#pragma once
// The running application as native code sees it. On the till this is the
// desktop shell; on Linux it is the GTK window where there is a display, and
// the headless window model otherwise (platform/desktop/shell_app.h). Native code
// never learns which one is behind it.
#include "common/json.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/window_definition.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

// What the shell was asked to do to one window. The headless model only
// records these; the GTK window records them and acts on them.
struct WindowState {
  bool fullscreen = false;
  bool decorations = true;
  bool visible = true;
  bool minimized = false;
  int focus_requests = 0;       // "set focus" requests
  int foreground_requests = 0;  // bring-to-top / set-foreground requests
  int webview_focus_requests = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a window event to every window (on Linux: every bridge client as
  // {"event": name, "payload": payload}). Never blocks on a slow client.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The per-user application data folder; not created here. Fails with the
  // resolver's message when no home folder is known.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;

  // Queues `task` to run on the window thread after the current step.
  // Fails when the window thread has stopped.
  virtual bool run_on_window_thread(std::function<void()> task) = 0;

  // Window requests by label ("main", "customer-display"); each fails when the
  // window does not exist. They run on the window thread.
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool set_fullscreen(std::string_view label, bool on) = 0;
  virtual bool set_decorations(std::string_view label, bool on) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool set_focus(std::string_view label) = 0;
  virtual bool force_foreground(std::string_view label) = 0;
  virtual bool move_webview_focus(std::string_view label) = 0;

  // What has been requested of the window so far, once the window thread has
  // handled the requests; nullopt when the window does not exist.
  // A handle that keeps no such record answers nullopt.
  virtual std::optional<WindowState> window_state(std::string_view) const { return std::nullopt; }

  // A request of the asset scheme for `target` ("/", "/app.js", a path of the
  // page's own navigation), answered from the embedded assets by the rules of
  // platform/desktop/assets.h. A handle without assets finds nothing.
  virtual std::expected<AssetResponse, std::string> fetch_asset(std::string_view target) const {
    return std::unexpected("asset not found: " + std::string(target));
  }

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // What the page's window, webview, event and process plug-ins ask of the
  // shell. Window thread. A handle that cannot do one of them refuses it (or,
  // for a targeted event, sends it to every window).
  //
  // Opens a window with `label` (false when one exists); destroys one (false
  // when there is none), with the window events of a destroyed window.
  virtual bool open_window(std::string_view) { return false; }
  // The same from a whole definition (the page's options); a handle that
  // draws nothing keeps only the label.
  virtual bool open_window(const WindowDefinition& definition) { return open_window(definition.label); }
  virtual bool destroy_window(std::string_view) { return false; }
  // The labels of the windows that exist, in label order.
  virtual std::vector<std::string> window_labels() const { return {}; }
  // A window event for the window `target` only.
  virtual void emit_to(std::string_view, std::string_view event, const Json& payload) {
    emit(event, payload);
  }
  // Ends the event loop like `exit(0)` and then starts the program again in
  // this process, with the same arguments.
  virtual void restart() { exit(0); }
};

}  // namespace tavolin::platform
