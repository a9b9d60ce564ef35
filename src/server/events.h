#pragma once
// Announcing stored changes. `publish_pos_event` tells the till's own
// interface first, with a window event for the tab and allocation variants,
// then sends the event to the devices on the state's channel:
//
//   TabOpened / TabUpdated / TabClosed / TabMoved  "tab-opened" ... {"tabId"}
//   AllocationChanged                              "allocation-changed"
//                                                  {"staffIds","tableId"}
//   AllocationsCleared                             "allocations-cleared" {}
//   any other variant                              no window event
//
// Both are silent: no application handle, no subscriber or a refused window
// event change nothing for the caller, who answers its device regardless.
#include "common/json.h"
#include "server/pos_event.h"
#include "server/state.h"

#include <optional>
#include <string_view>
#include <utility>

namespace tavolin::server {

struct WindowEvent {
  std::string_view name;
  Json payload;
};

// The window event that goes with `event`, if any.
std::optional<WindowEvent> window_event_for(const PosEvent& event);

void publish_pos_event(const AppState& state, PosEvent event);

// Emits a copy of `payload` under `name` to every window, when there is an
// application handle.
void emit_ui_event(const AppState& state, std::string_view name, const Json& payload);

}  // namespace tavolin::server
