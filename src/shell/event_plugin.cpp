/*
 * Checks the page's event calls and answers them from a process-wide listener table or by passing
 * the event to the application handle. Listening and unlistening touch only the table; the two
 * emit calls never look at it. Each handler decodes and checks its arguments first and returns the
 * first refusal as its reply, so a refused call changes nothing.
 */
#include "shell/event_plugin.h"

#include "common/propagate.h"
#include "shell/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tavolin::shell {
namespace {

using platform::CommandResult;
using platform::CommandValue;

struct Listener {
  std::string event;
  std::string window;
};

// One mutex guards both the map and the id counter. The limit is tested under the same lock as the
// insertion, so simultaneous calls cannot push the table past it.
class ListenerTable {
 public:
  std::expected<std::uint32_t, std::string> add(Listener listener) {
    std::lock_guard lock(mutex_);
    if (listeners_.size() >= kMaxEventListeners)
      return std::unexpected(std::string("Too many event listeners"));
    const auto id = next_++;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  // Taking back an id that is not (or no longer) there changes nothing.
  void remove(std::uint32_t id, std::string_view event) {
    // The event name must match as well as the id, so a right id with the wrong name leaves the
    // listener in place.
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Listener> listeners_;
};

ListenerTable& listeners() {
  static ListenerTable table;
  return table;
}

// Compares plain ASCII ranges, so neither the locale nor non-ASCII letters matter: "scale:ready"
// passes, "scale.ready" fails on its dot.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::string, std::string> event_name(const Json& args, std::string_view command) {
  auto decoded = decode_args(args, command, TextArg{"event"});
  RETURN_IF_ERROR(decoded);
  auto name = std::get<0>(std::move(*decoded));
  if (!valid_event_name(name)) return std::unexpected(fmt::format("invalid event name {}", name));
  return name;
}

// An absent payload is sent as null.
Json payload_of(const Json& args) {
  const Json* payload = find_arg(args, "payload");
  return payload ? *payload : Json();
}

// The window a target names; nullopt for every window.
std::expected<std::optional<std::string>, std::string> target_window(const Json& target,
                                                                     std::string_view command) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    // A label wins over the kind: {"kind": "Any", "label": "main"} means the window "main" alone.
    if (auto label = target.find("label"); label != target.end() && label->is_string()) {
      return label->get<std::string>();
    }
    if (auto kind = target.find("kind"); kind != target.end() && *kind == "Any") return std::nullopt;
  }
  return std::unexpected(
      invalid_arg_error("target", command,
                        fmt::format("invalid type: {}, expected a window label or an event target",
                                    describe_unexpected(target))));
}

}  // namespace

CommandResult event_listen(const PluginCall& call) {
  auto name = event_name(call.args, "listen");
  RETURN_IF_ERROR(name);
  // The handler must be a valid integer but is not stored; the record holds only the event name
  // and the window.
  auto handler = decode_args(call.args, "listen", I64Arg{"handler"});
  RETURN_IF_ERROR(handler);
  auto id = listeners().add(Listener{std::move(*name), call.window});
  RETURN_IF_ERROR(id);
  return CommandValue(Json(*id));
}

CommandResult event_unlisten(const PluginCall& call) {
  auto name = event_name(call.args, "unlisten");
  RETURN_IF_ERROR(name);
  auto id = decode_args(call.args, "unlisten", I64Arg{"eventId"});
  RETURN_IF_ERROR(id);
  const std::int64_t value = std::get<0>(*id);
  // The range is tested before narrowing, as 4294967297 would otherwise become 1 and could remove
  // another listener. An id out of range is answered with null, like an unknown one.
  if (value >= 0 && value <= UINT32_MAX) listeners().remove(static_cast<std::uint32_t>(value), *name);
  return CommandValue(Json());
}

CommandResult event_emit(const PluginCall& call) {
  auto name = event_name(call.args, "emit");
  RETURN_IF_ERROR(name);
  call.app->emit(*name, payload_of(call.args));
  return CommandValue(Json());
}

CommandResult event_emit_to(const PluginCall& call) {
  auto target = decode_args(call.args, "emit_to", AnyArg{"target"});
  RETURN_IF_ERROR(target);
  auto window = target_window(std::get<0>(*target), "emit_to");
  RETURN_IF_ERROR(window);
  auto name = event_name(call.args, "emit_to");
  RETURN_IF_ERROR(name);
  // `window` is an optional inside an expected: an empty `*window` means every window, and
  // `**window` is the label.
  if (!*window) {
    call.app->emit(*name, payload_of(call.args));
  } else if (const auto labels = call.app->window_labels();
             std::ranges::find(labels, **window) != labels.end()) {
    // A window that does not exist has no listener: nothing to deliver.
    call.app->emit_to(**window, *name, payload_of(call.args));
  }
  return CommandValue(Json());
}

}  // namespace tavolin::shell
