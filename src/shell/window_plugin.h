#pragma once
// The window and webview plug-ins on the headless window model.
//
// A window command takes the window's `label`, and without one works on the
// calling page's window; a label with no window fails with
// "Window {label} not found". What a window is asked (title, sizes, the
// switches) is answered from the definition it was opened with and from what
// the shell has done to it since (platform/desktop/app.h `WindowState`). The headless
// shell has no display: it knows no monitor (the monitor commands answer
// null, or an empty list), its scale factor is 1, its cursor stands at 0, 0,
// and every webview fills its window.
//
//   "plugin:window|get_all_windows"           -> [label, ...]
//   "plugin:window|inner_size" / outer_size   -> {width, height}
//   "plugin:window|inner_position" / outer_position -> {x, y}
//   "plugin:window|is_…", title, theme ("light"/"dark"), scale_factor
//   "plugin:window|internal_toggle_maximize"  -> null; flips is_maximized of
//                                                a maximizable, resizable window
//   "plugin:window|close"                     -> null; the window is destroyed
//                                                (closing "main" ends the till)
//   "plugin:webview|create_webview_window" {options: window definition}
//        -> null; opens the window with one webview of the same label. The
//           label holds only letters, digits and '-', '/', ':', '_'
//           ("invalid window label {label}"); one in use fails with
//           "Window {label} already exists"; a definition the reader refuses
//           fails with the reader's text.
//   "plugin:webview|get_all_webviews"         -> [{label, windowLabel}, ...]
//   "plugin:webview|webview_position" / webview_size {label?}
//   "plugin:webview|internal_toggle_devtools" -> null (there are none)
#include "shell/plugin_call.h"

#include <string_view>

namespace tavolin::shell {

// The window plug-in command `command` (the part after the bar), or
// "Command {command} not found" for one it does not serve.
platform::CommandResult window_command(std::string_view command, const PluginCall& call);
platform::CommandResult webview_command(std::string_view command, const PluginCall& call);

}  // namespace tavolin::shell
