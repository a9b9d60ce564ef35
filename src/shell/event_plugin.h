#pragma once
// The event plug-in: the page's own events between its windows, on the same
// path as the native side's window events (platform/desktop/app.h `emit`).
//
//   "plugin:event|listen"   {event, target?, handler} -> an event id
//   "plugin:event|unlisten" {event, eventId}          -> null
//   "plugin:event|emit"     {event, payload?}         -> null, to every window
//   "plugin:event|emit_to"  {target, event, payload?} -> null, to one window
//
// An event name holds only letters, digits and '-', '/', ':', '_', or the
// call fails with "invalid event name {name}". A target is a window label, or
// an object whose "label" names one ({"kind": "Window", "label": ...}); the
// kinds "Any" and "AnyLabel" without a label stand for every window.
//
// The headless shell delivers every event to every bridge client (a targeted
// one with its "target"), so listening is kept as a record only: ids are
// handed out and taken back, and a listener's window is the caller's.
#include "shell/plugin_call.h"

namespace tavolin::shell {

platform::CommandResult event_listen(const PluginCall& call);
platform::CommandResult event_unlisten(const PluginCall& call);
platform::CommandResult event_emit(const PluginCall& call);
platform::CommandResult event_emit_to(const PluginCall& call);

// At most this many listeners are kept; past it "listen" is refused.
inline constexpr std::size_t kMaxEventListeners = 4096;

}  // namespace tavolin::shell
