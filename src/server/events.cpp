/*
 * Turns a committed change into a named window event for the till's interface and hands the same
 * change to the channel that devices read. The mapping from variant to name and payload touches no
 * state, so publishing can consult it first and then give the event away.
 */
#include "server/events.h"

#include <type_traits>

namespace tavolin::server {
namespace {

// Built member by member: every committed change makes one, and the list
// form of the Json constructor builds and copies a value per member.
Json tab_payload(const std::string& tab_id) {
  // The value must start as an object: get_ref to object_t throws on the null that a
  // default-constructed Json holds.
  Json payload(Json::value_t::object);
  payload.get_ref<Json::object_t&>().emplace("tabId", tab_id);
  return payload;
}

Json allocation_payload(const AllocationChanged& e) {
  Json payload(Json::value_t::object);
  auto& members = payload.get_ref<Json::object_t&>();
  members.emplace("staffIds", e.staff_ids);
  members.emplace("tableId", e.table_id);
  return payload;
}

}  // namespace

std::optional<WindowEvent> window_event_for(const PosEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<WindowEvent> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TabOpened>) {
          return WindowEvent{"tab-opened", tab_payload(e.tab_id)};
        } else if constexpr (std::is_same_v<E, TabUpdated>) {
          return WindowEvent{"tab-updated", tab_payload(e.tab_id)};
        } else if constexpr (std::is_same_v<E, TabClosed>) {
          return WindowEvent{"tab-closed", tab_payload(e.tab_id)};
        } else if constexpr (std::is_same_v<E, TabMoved>) {
          return WindowEvent{"tab-moved", tab_payload(e.tab_id)};
        } else if constexpr (std::is_same_v<E, AllocationChanged>) {
          return WindowEvent{"allocation-changed", allocation_payload(e)};
        } else if constexpr (std::is_same_v<E, AllocationsCleared>) {
          // An explicit empty object, since a default Json would be written as null instead of {}.
          return WindowEvent{"allocations-cleared", Json::object()};
        } else {
          // A variant added without a branch above still compiles and lands here, so it reaches
          // devices but no window.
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
  // The move comes last because the mapping above reads the event; its payload holds copies of the
  // ids.
  state.events.send(std::move(event));
}

void emit_ui_event(const AppState& state, std::string_view name, const Json& payload) {
  if (state.app_handle) state.app_handle->emit(name, payload);
}

}  // namespace tavolin::server
