#pragma once
// The shell as start-up drives it: the application handle that native code
// sees (platform/desktop/app.h) plus what only the shell layer does with it: taking
// the context, opening and destroying windows, wiring the hooks and running
// the event loop. Two forms stand behind it: the headless window model
// (headless_app.h) and the GTK window (gtk/gtk_shell.h); start-up, set-up and
// the commands never learn which one runs.
#include "common/json.h"
#include "platform/desktop/app.h"
#include "platform/desktop/app_context.h"
#include "platform/desktop/command.h"
#include "platform/desktop/window_definition.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavolin::platform {

enum class WindowEvent { Destroyed };

class ShellApp : public AppHandle {
 public:
  using WindowEventHook = std::function<void(std::string_view label, WindowEvent event)>;
  using EventSink = std::function<void(std::string_view event, const Json& payload)>;
  using CallHandler = std::function<void(CommandCall call)>;
  using TargetedEventSink =
      std::function<void(std::string_view target, std::string_view event, const Json& payload)>;

  // Takes the application context, whole; call once, before the event loop
  // runs. The context is only read afterwards, from any thread.
  virtual void adopt_context(AppContext context) = 0;
  virtual const AppContext* context() const = 0;

  // The hook is called on the window thread for every window event; the sink
  // (the command bridge's clients) from any thread and must not block.
  virtual void set_window_event_hook(WindowEventHook hook) = 0;
  virtual void set_event_sink(EventSink sink) = 0;
  // Where the window events for one window go on the bridge (`emit_to`).
  virtual void set_targeted_event_sink(TargetedEventSink sink) = 0;
  // Called once when the display the windows are on goes away (its server
  // ended or the connection to it broke), also while the windows are still
  // being built. With `can_return`, on the window thread between steps of
  // the loop: the loop then ends with code 1, whatever the hook asks. Without
  // it, inside a call of the toolkit that met the broken connection and
  // cannot go on: the hook ends the process itself and does not return (if
  // it does, the process ends there with code 1). A shell without a display
  // never calls it.
  using DisplayLostHook = std::function<void(bool can_return)>;
  virtual void set_display_lost_hook(DisplayLostHook) {}
  // Where the calls of the shell's own pages go, on the window thread (the
  // bridge object of a web view). A shell without pages never calls it.
  virtual void set_call_handler(CallHandler) {}

  // Creating and destroying windows, as the user or the interface does it.
  // Call on the window thread; false when the window exists / does not exist.
  // Destroying runs the window-event hook before returning. The label alone
  // opens the context's definition of that label, or the defaults.
  virtual bool open_window(std::string_view label) = 0;
  virtual bool open_window(const WindowDefinition& definition) = 0;
  virtual bool destroy_window(std::string_view label) = 0;

  // The bridge's "state" answer for a window: `window_state_json` of its
  // record, and what a real window adds of itself; nullopt when it does not
  // exist. Window thread.
  virtual std::optional<Json> window_report(std::string_view label) const = 0;

  // Runs the event loop on the calling thread (the window thread) until
  // `exit`; returns its code.
  virtual int run_event_loop() = 0;
  // Whether the loop ended through `restart`.
  virtual bool restart_requested() const = 0;
};

// The windowed form when one can run here, or nullptr (no display, or no
// window in this build). Called once, on the thread that will run the loop.
using WindowedShellFactory = std::function<std::shared_ptr<ShellApp>()>;

}  // namespace tavolin::platform
