#include "server/events.h"

#include <type_traits>

namespace tavolin::server {

std::optional<WindowEvent> window_event_for(const PosEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<WindowEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TabOpened>) {
          return WindowEvent{"tab-opened", Json{{"tabId", e.tab_id}}};
        } else if constexpr (std::is_same_v<E, TabUpdated>) {
          return WindowEvent{"tab-updated", Json{{"tabId", e.tab_id}}};
        } else if constexpr (std::is_same_v<E, TabClosed>) {
          return WindowEvent{"tab-closed", Json{{"tabId", e.tab_id}}};
        } else if constexpr (std::is_same_v<E, TabMoved>) {
          return WindowEvent{"tab-moved", Json{{"tabId", e.tab_id}}};
        } else if constexpr (std::is_same_v<E, AllocationChanged>) {
          return WindowEvent{"allocation-changed",
                             Json{{"staffIds", e.staff_ids}, {"tableId", e.table_id}}};
        } else if constexpr (std::is_same_v<E, AllocationsCleared>) {
          return WindowEvent{"allocations-cleared", Json::object()};
        } else {
          return std::nullopt;
        }
      },
      event);
}

void publish_pos_event(const AppState& state, PosEvent event) {
  if (state.app_handle) {
    if (auto window_event = window_event_for(event)) {
      state.app_handle->emit(window_event->name, window_event->payload);
    }
  }
  state.events.send(std::move(event));
}

void emit_ui_event(const AppState& state, std::string_view name, const Json& payload) {
  if (state.app_handle) state.app_handle->emit(name, payload);
}

}  // namespace tavolin::server
