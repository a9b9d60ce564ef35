#pragma once
// The end of the display the toolkit opened. Left to themselves, GDK's X11
// and Wayland backends end the process at once (exit code 1, no exit
// handler of the till, no thread joined) when the connection to the display
// breaks. The watch takes that over: on X11 Xlib's handlers for a broken
// connection only record it, and on both the connection is watched by a
// main-context source that runs before the toolkit's own event source, so
// that the toolkit never reads the broken connection itself.
#include <functional>

namespace tavolin::platform {

// Call once, on the window thread, after GTK has opened its display. `lost`
// runs on that thread at every step of the main context from the one where
// the display is found gone (also when it went while the windows were still
// being built, before the loop ran), until the loop is left; no other source
// of the context runs in those steps, so `lost` must end the loop itself.
void watch_display(std::function<void()> lost);

}  // namespace tavolin::platform
