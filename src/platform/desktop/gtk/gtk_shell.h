#pragma once
// The windowed form of the shell: GTK 3 windows, each holding one WebKitGTK
// web view. The only place that includes GTK or WebKit is gtk_shell.cpp.
//
// - Pages are served by the asset scheme "tavolin" under the application's
//   own origin (`kAppOrigin`) from the context's assets, by the rules of
//   platform/desktop/assets.h; an asset that is missing fails the load with the
//   scheme's error text.
// - A page calls native code through the bridge object of page_bridge.h; each
//   call reaches the shell's call handler on the window thread as a
//   `CommandCall` naming its window, web view and address, and its reply and
//   channel messages return to that page only.
// - Window events go to every page and to the event sink.
// - Full-screen also moves and sizes the window to its monitor, since a
//   display without a window manager ignores the request itself.
// - When the display goes away the loop ends with code 1 after the display-
//   lost hook, instead of the toolkit ending the process (display_watch.h).
// - The window thread is the thread that runs `run_event_loop`; GTK requires
//   it to be the thread that called `open_gtk_shell`.
#include "platform/desktop/shell_app.h"

#include <memory>

namespace tavolin::platform {

// The GTK shell when a display answers (DISPLAY or WAYLAND_DISPLAY is set and
// GTK can open it); nullptr otherwise, with nothing of GTK left running.
std::shared_ptr<ShellApp> open_gtk_shell();

}  // namespace tavolin::platform
