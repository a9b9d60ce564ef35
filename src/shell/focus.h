#pragma once
// Keyboard focus for the till's window: the embedded view gets no key presses
// until its window is in front and the view itself holds the focus.
#include "common/json.h"
#include "platform/desktop/app.h"

#include <expected>
#include <memory>
#include <string>

namespace tavolin::shell {

// Brings the window "main" to the foreground and moves focus into its web
// view; does nothing when the window is gone. Window thread only.
void focus_main_window(platform::AppHandle& app);

// Queues `focus_main_window` on the window thread and answers null at once:
// the page must not wait for the focus change, and a window thread that has
// stopped has nothing left to focus.
std::expected<Json, std::string> focus_webview(const std::shared_ptr<platform::AppHandle>& app);

}  // namespace tavolin::shell
