#pragma once
// The end of the display the toolkit opened. Left to themselves, GDK's X11
// and Wayland backends end the process at once (exit code 1, no exit
// handler of the till, no thread joined) when the connection to the display
// breaks. The watch takes that over. The connection is watched by a
// main-context source that runs before the toolkit's own event source, so
// that a display that goes while the loop waits is found there, before the
// toolkit reads the broken connection. On X11 a call of the toolkit may
// meet the broken connection first (while the windows are being built, or
// in the middle of a step): Xlib's handler then hands it to `broken`, since
// the toolkit cannot go on from there (it ends the process on the paths
// that follow: a missing keymap, a failed reply).
#include <functional>

namespace tavolin::platform {

// Call once, on the window thread, after GTK has opened its display. `lost`
// runs on that thread at every step of the main context from the one where
// the display is found gone, until the loop is left; no other source of the
// context runs in those steps, so `lost` must end the loop itself. `broken`
// runs on the thread of the toolkit's call that met the broken X connection
// and must not return; if it does, the process ends there with code 1.
void watch_display(std::function<void()> lost, std::function<void()> broken);

}  // namespace tavolin::platform
