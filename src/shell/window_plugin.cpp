/*
 * Answers window and webview commands from two sources: a process-wide table of definitions,
 * maximized flags and the focused label, and the live state that `call.app` reports. A query
 * resolves its label first, copies the record, reads the state, and hands both to a small function
 * found by command name. Creating a window checks the options, opens it through the app and stores
 * the record last, so a refused creation leaves the table as it was. The table's mutex covers one
 * table operation at a time, not a whole command.
 */
#include "shell/window_plugin.h"

#include "common/propagate.h"
#include "platform/desktop/window_model.h"
#include "shell/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

namespace tavolin::shell {
namespace {

using platform::CommandResult;
using platform::CommandValue;
using platform::WindowDefinition;

// What the plug-ins keep beside the window model: each window's definition
// and the state only they change. Entries of destroyed windows are replaced
// when the label is opened again.
struct WindowRecord {
  WindowDefinition definition;
  // A toggle is recorded here alone, with no call to the app, so queries must read this flag and
  // not the app's state.
  bool maximized = false;
};

// Each method takes the mutex, and `get` and `focused` return copies, so a caller can use the
// result unlocked but cannot change the table through it.
class WindowRecords {
 public:
  // The record of `label`, made from the shell's definitions (or the
  // defaults) for a window the plug-in did not open itself.
  WindowRecord get(const PluginCall& call, const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(label);
    // The first question about a label fixes its record: later calls find this entry and do not
    // look at the shell's definitions again.
    if (it == records_.end()) it = records_.emplace(label, initial(call, label)).first;
    return it->second;
  }
  // Replaces the whole record, so nothing a destroyed window of the same label left behind, such
  // as its maximized flag, reaches the new one.
  void put(const std::string& label, WindowRecord record) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(label, std::move(record));
  }
  // Finds or makes the record and changes it under one lock, so two toggles cannot both start from
  // the same old value. `change` runs with the mutex held and must not call back into the table:
  // std::mutex is not recursive.
  void update(const PluginCall& call, const std::string& label,
              const std::function<void(WindowRecord&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(label);
    if (it == records_.end()) it = records_.emplace(label, initial(call, label)).first;
    change(it->second);
  }
  void set_focused(std::string label) {
    std::lock_guard lock(mutex_);
    focused_ = std::move(label);
  }
  std::string focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
  }

 private:
  // Called with the mutex held. Without a context, or with no definition of that label, the record
  // holds default values and the label alone.
  static WindowRecord initial(const PluginCall& call, const std::string& label) {
    if (call.context != nullptr) {
      for (const auto& definition : call.context->settings.windows)
        if (definition.label == label) return WindowRecord{definition};
    }
    WindowRecord record;
    record.definition.label = label;
    return record;
  }

  mutable std::mutex mutex_;
  std::map<std::string, WindowRecord, std::less<>> records_;
  std::string focused_ = "main";  // the window opened at start takes the focus
};

// Built on first use and shared by both command functions, so what one plug-in records the other
// sees.
WindowRecords& records() {
  static WindowRecords table;
  return table;
}

// The window the call names, or the caller's own.
std::expected<std::string, std::string> target_label(const PluginCall& call, std::string_view command) {
  std::string label = call.window;
  // A `label` given as null counts as left out, so the caller's own window is used; any other
  // value has to read as text or the call fails.
  if (const Json* given = find_arg(call.args, "label"); given != nullptr && !given->is_null()) {
    auto read = TextArg{"label"}.read(*given);
    if (!read) return std::unexpected(invalid_arg_error("label", command, read.error()));
    label = std::move(*read);
  }
  // The caller's own label is checked too. Passing this check first keeps the table from gaining
  // default records for labels that have no window.
  if (!call.app->has_window(label)) return std::unexpected(fmt::format("Window {} not found", label));
  return label;
}

// An ASCII list spelled out by hand, so the answer does not depend on the locale: "till-2" passes,
// while "till 2", the empty label and any accented letter fail.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// Sizes are answered as whole numbers; the cast drops a fraction, so 800.5 would become 800.
Json size_json(const WindowDefinition& d) {
  return Json{{"width", static_cast<std::int64_t>(d.width)}, {"height", static_cast<std::int64_t>(d.height)}};
}

// A fullscreen window stands at the origin whatever its definition says. Otherwise a coordinate
// the definition leaves out reads as 0, each on its own: x 40 with no y gives 40, 0.
Json position_json(const WindowDefinition& d, bool fullscreen) {
  if (fullscreen) return Json{{"x", 0}, {"y", 0}};
  return Json{{"x", static_cast<std::int64_t>(d.x.value_or(0))},
              {"y", static_cast<std::int64_t>(d.y.value_or(0))}};
}

// One answer about a window, from its record and its recorded state.
using WindowQuery = Json (*)(const WindowRecord&, const platform::WindowState&, bool focused);

struct QueryRow {
  std::string_view command;
  WindowQuery query;
};

// Searched from the top by exact name. The order matters for one row: `webview_command` takes
// `inner_size` by its index, 1, so a row put before it would change what `webview_size` answers.
const QueryRow kQueries[] = {
    {"inner_position", [](const WindowRecord& r, const platform::WindowState& s,
                          bool) { return position_json(r.definition, s.fullscreen); }},
    {"inner_size",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return size_json(r.definition); }},
    {"is_always_on_top", [](const WindowRecord& r, const platform::WindowState&,
                            bool) { return Json(r.definition.always_on_top); }},
    {"is_closable",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return Json(r.definition.closable); }},
    {"is_decorated",
     [](const WindowRecord&, const platform::WindowState& s, bool) { return Json(s.decorations); }},
    {"is_enabled", [](const WindowRecord&, const platform::WindowState&, bool) { return Json(true); }},
    {"is_focused",
     [](const WindowRecord&, const platform::WindowState&, bool focused) { return Json(focused); }},
    {"is_fullscreen",
     [](const WindowRecord&, const platform::WindowState& s, bool) { return Json(s.fullscreen); }},
    {"is_maximizable", [](const WindowRecord& r, const platform::WindowState&,
                          bool) { return Json(r.definition.maximizable); }},
    {"is_maximized",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return Json(r.maximized); }},
    {"is_minimizable", [](const WindowRecord& r, const platform::WindowState&,
                          bool) { return Json(r.definition.minimizable); }},
    {"is_minimized",
     [](const WindowRecord&, const platform::WindowState& s, bool) { return Json(s.minimized); }},
    {"is_resizable",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return Json(r.definition.resizable); }},
    {"is_visible", [](const WindowRecord&, const platform::WindowState& s, bool) { return Json(s.visible); }},
    {"outer_position", [](const WindowRecord& r, const platform::WindowState& s,
                          bool) { return position_json(r.definition, s.fullscreen); }},
    {"outer_size",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return size_json(r.definition); }},
    {"scale_factor", [](const WindowRecord&, const platform::WindowState&, bool) { return Json(1.0); }},
    {"theme", [](const WindowRecord& r, const platform::WindowState&,
                 bool) { return Json(r.definition.theme == platform::Theme::dark ? "dark" : "light"); }},
    {"title",
     [](const WindowRecord& r, const platform::WindowState&, bool) { return Json(r.definition.title); }},
};

// `command` only names the command in an argument error; `query` alone decides the answer. That
// lets a command without a row of its own borrow another's query.
CommandResult query_window(const WindowQuery query, std::string_view command, const PluginCall& call) {
  auto label = target_label(call, command);
  RETURN_IF_ERROR(label);
  const auto record = records().get(call, *label);
  // A shell that keeps no record of its windows has done nothing to them
  // since they opened as their definitions say.
  const auto state =
      call.app->window_state(*label).value_or(platform::initial_window_state(record.definition));
  return CommandValue(query(record, state, records().focused() == *label));
}

CommandResult labels_json(const PluginCall& call) { return CommandValue(Json(call.app->window_labels())); }

CommandResult create_webview_window(const PluginCall& call) {
  // A key the call's text gave twice is refused as the strict reader refuses
  // it: the parsed arguments kept only its last value.
  auto decoded = decode_args(call.args, call.repeated_keys, "create_webview_window",
                             RecordArg{"options", "WindowConfig"});
  // All refusals up to the label check come before the app is touched, so they leave no window
  // behind.
  RETURN_IF_ERROR(decoded);
  // The reader takes text, so the decoded options are written back to JSON for it.
  auto definition = platform::read_window_definition(write_json(std::get<0>(*decoded)));
  RETURN_IF_ERROR(definition);
  // A copy, because the definition is moved into the record below while the label is still needed.
  const std::string label = definition->label;
  if (!valid_label(label)) return std::unexpected(fmt::format("invalid window label {}", label));
  // The whole definition: a shell that draws its windows opens the page, size
  // and look the page asked for.
  if (!call.app->open_window(*definition))
    return std::unexpected(fmt::format("Window {} already exists", label));
  // Fullscreen and decorations are answered from the app's state, not from the record, so settings
  // that differ from the plain case are passed on to the app explicitly.
  if (definition->fullscreen) call.app->set_fullscreen(label, true);
  if (!definition->decorations) call.app->set_decorations(label, false);
  // A window opened hidden does not take the focus even if its definition asks for it.
  if (definition->focus && definition->visible) {
    records().set_focused(label);
  } else if (records().focused() == label) {
    // An earlier window of this label, destroyed by the shell rather than
    // closed by the page, left its focus behind; this one does not take it.
    records().set_focused("");
  }
  WindowRecord record{std::move(*definition)};
  // Read from the record, since `definition` has been moved from by now.
  record.maximized = record.definition.maximized;
  records().put(label, std::move(record));
  return CommandValue(Json());
}

}  // namespace

// Tries the query table first, then the commands that need no record or that change something. The
// monitor and cursor answers are constants and do not look at a label.
CommandResult window_command(std::string_view command, const PluginCall& call) {
  for (const QueryRow& row : kQueries)
    if (row.command == command) return query_window(row.query, command, call);
  if (command == "get_all_windows") return labels_json(call);
  if (command == "available_monitors") return CommandValue(Json::array());
  if (command == "current_monitor" || command == "primary_monitor" || command == "monitor_from_point") {
    return CommandValue(Json());
  }
  if (command == "cursor_position") return CommandValue(Json{{"x", 0.0}, {"y", 0.0}});
  if (command == "internal_toggle_maximize") {
    auto label = target_label(call, command);
    RETURN_IF_ERROR(label);
    // A window that is not both maximizable and resizable keeps its flag, and the call still
    // succeeds with null.
    records().update(call, *label, [](WindowRecord& r) {
      if (r.definition.maximizable && r.definition.resizable) r.maximized = !r.maximized;
    });
    return CommandValue(Json());
  }
  if (command == "close") {
    auto label = target_label(call, command);
    RETURN_IF_ERROR(label);
    // The focus is given up only if this window had it, and passes to no other: until a window
    // takes it, `is_focused` is false for all. The record stays in the table after the window is
    // gone.
    if (records().focused() == *label) records().set_focused("");
    call.app->destroy_window(*label);
    return CommandValue(Json());
  }
  return std::unexpected(command_not_found(command));
}

CommandResult webview_command(std::string_view command, const PluginCall& call) {
  if (command == "create_webview_window") return create_webview_window(call);
  if (command == "get_all_webviews") {
    Json all = Json::array();
    // Each window has one webview under its own label, so both fields carry the same value.
    for (const auto& label : call.app->window_labels())
      all.push_back(Json{{"label", label}, {"windowLabel", label}});
    return CommandValue(std::move(all));
  }
  if (command == "webview_position") {
    // The answer is constant, but the label is still resolved so that an unknown window fails here
    // as in the other commands.
    auto label = target_label(call, command);
    RETURN_IF_ERROR(label);
    return CommandValue(Json{{"x", 0}, {"y", 0}});
  }
  // Row 1 is `inner_size`: the webview fills its window, so their sizes agree. An argument error
  // still names `webview_size`.
  if (command == "webview_size") return query_window(kQueries[1].query, command, call);
  if (command == "internal_toggle_devtools") return CommandValue(Json());
  return std::unexpected(command_not_found(command));
}

}  // namespace tavolin::shell
