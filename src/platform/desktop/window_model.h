#pragma once
// Which windows exist, by label, and what the shell was asked to do to each
// (see WindowState): all there is of a window in the headless form, and the
// record the GTK window keeps beside its widgets. The record is what tests and
// the bridge's "state" query read back. Safe to use from any thread.
#include "platform/desktop/app.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::platform {

class WindowModel {
 public:
  // False when a window with that label exists already. `initial` is what
  // the window is from the start: one opened hidden records that it is.
  bool open(std::string_view label, WindowState initial = {});
  // False when there is no such window.
  bool destroy(std::string_view label);
  bool exists(std::string_view label) const;
  std::optional<WindowState> state(std::string_view label) const;
  // Applies `change` to the window's record; false when there is no such window.
  bool update(std::string_view label, const std::function<void(WindowState&)>& change);
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
};

// The window state as the bridge's "state" query answers it.
Json window_state_json(const WindowState& state);

// What a window opened from `definition` is before anything is asked of it.
WindowState initial_window_state(const WindowDefinition& definition);

}  // namespace tavolin::platform
