#include "shell/focus.h"

namespace tavolin::shell {

void focus_main_window(platform::AppHandle& app) {
  if (!app.has_window("main")) return;
  app.force_foreground("main");
  app.move_webview_focus("main");
}

std::expected<Json, std::string> focus_webview(const std::shared_ptr<platform::AppHandle>& app) {
  // Weak, so that a queue that is never run does not keep the application alive.
  app->run_on_window_thread([weak = std::weak_ptr(app)] {
    if (auto app = weak.lock()) focus_main_window(*app);
  });
  return Json(nullptr);
}

}  // namespace tavolin::shell
