#include "shell/focus.h"

namespace tavolin::shell {

void focus_main_window(platform::AppHandle& app) {
  if (!app.has_window("main")) return;
  app.force_foreground("main");
  app.move_webview_focus("main");
}

std::expected<Json, std::string> focus_webview(const std::shared_ptr<platform::AppHandle>& app) {
  app->run_on_window_thread([app] { focus_main_window(*app); });
  return Json(nullptr);
}

}  // namespace tavolin::shell
