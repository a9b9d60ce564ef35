/*
 * Keeps a record for each open window in a map keyed by label, and converts such records to JSON
 * or derives them from a definition. Each method of the model takes the one mutex for its whole
 * duration, so single calls are atomic but a sequence of calls is not. Readers receive copies, and
 * changes go through `update`.
 */
#include "platform/desktop/window_model.h"

namespace tavolin::platform {

bool WindowModel::open(std::string_view label, WindowState initial) {
  std::lock_guard lock(mutex_);
  // `emplace` leaves an existing record untouched, so opening a label twice does not reset its
  // state.
  return windows_.emplace(std::string(label), initial).second;
}

bool WindowModel::destroy(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  windows_.erase(it);
  return true;
}

bool WindowModel::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::optional<WindowState> WindowModel::state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

bool WindowModel::update(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Runs with the mutex held, so `change` must not call back into this model: the mutex is not
  // recursive.
  change(it->second);
  return true;
}

std::vector<std::string> WindowModel::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map is ordered, so labels come out sorted.
  for (const auto& [label, state] : windows_) out.push_back(label);
  return out;
}

Json window_state_json(const WindowState& state) {
  return Json{{"fullscreen", state.fullscreen},
              {"decorations", state.decorations},
              {"visible", state.visible},
              {"minimized", state.minimized},
              {"focusRequests", state.focus_requests},
              {"foregroundRequests", state.foreground_requests},
              {"webviewFocusRequests", state.webview_focus_requests}};
}

WindowState initial_window_state(const WindowDefinition& definition) {
  WindowState state;
  state.visible = definition.visible;
  return state;
}

}  // namespace tavolin::platform
