/*
 * Translates between the bridge's text lines and typed values, for both the till's side and the
 * client's. Each parser reads a line with the strict reader, then picks the message kind by
 * testing for telling members in a fixed order, so that order settles a line that has several of
 * them. A line that fits no kind comes back as a BridgeMalformed value, with the id if one was
 * already accepted, so the sender can match the failure to its call. Replies and events are
 * written straight into a string, while the other lines are built as a JSON object first.
 */
#include "platform/desktop/bridge_protocol.h"

#include "common/base64.h"
#include "common/json_reader.h"

#include <optional>

namespace tavolin::platform {
namespace {

BridgeMalformed malformed(std::optional<Json> id, std::string_view why) {
  return BridgeMalformed{std::move(id), "Malformed bridge line: " + std::string(why)};
}

// Fractions, null, booleans, arrays and objects are refused as ids.
bool valid_id(const Json& id) { return id.is_number_integer() || id.is_string(); }

// A line comes from outside the process, so only the strict reader with its
// nesting limit reads it; what it gives is shallow enough to copy and write.
std::expected<Json, std::string> read_line_json(
    std::string_view line, std::vector<std::vector<std::string>>* repeated_keys = nullptr) {
  // The reader needs somewhere to put repeated keys even when the caller did not ask for them.
  std::vector<std::vector<std::string>> ignored;
  auto value = parse_json(line, repeated_keys ? *repeated_keys : ignored);
  if (value) return std::move(*value);
  // Recognised by its exact text: if the reader words this error differently, the line is reported
  // as "not JSON" instead.
  if (value.error().message == "recursion limit exceeded") {
    return std::unexpected(std::string("nested more than 127 levels deep"));
  }
  return std::unexpected(std::string("not JSON"));
}

}  // namespace

BridgeRequest parse_bridge_request(std::string_view line) {
  std::vector<std::vector<std::string>> repeated_keys;
  auto read = read_line_json(line, &repeated_keys);
  if (!read) return malformed(std::nullopt, read.error());
  Json& value = *read;
  if (!value.is_object()) return malformed(std::nullopt, "not a JSON object");

  // Tested before `id`, because a handover carries none and gets no id even in its errors.
  if (auto it = value.find("second_instance"); it != value.end()) {
    if (!it->is_array()) return malformed(std::nullopt, "`second_instance` is not an array");
    BridgeSecondInstance out;
    for (const Json& arg : *it) {
      if (!arg.is_string()) return malformed(std::nullopt, "`second_instance` holds a non-text");
      out.args.push_back(arg.get<std::string>());
    }
    return out;
  }

  // Checked ahead of the remaining members so that each later error can name the call it belongs
  // to.
  auto id = value.find("id");
  if (id == value.end() || !valid_id(*id)) {
    return malformed(std::nullopt, "`id` is missing or not an integer or text");
  }

  // A top-level `window` makes the line a window operation even if `cmd` is there too. The
  // operation's name is passed on as given, not compared with the known ones.
  if (auto window = value.find("window"); window != value.end()) {
    auto op = value.find("op");
    if (!window->is_string()) return malformed(*id, "`window` is not a text");
    if (op == value.end() || !op->is_string()) return malformed(*id, "`op` is missing or not a text");
    return BridgeWindowOp{*id, window->get<std::string>(), op->get<std::string>()};
  }

  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return malformed(*id, "`cmd` is missing or not a text");
  Json args = Json::object();
  if (auto a = value.find("args"); a != value.end()) {
    if (!a->is_object()) return malformed(*id, "`args` is not an object");
    // Only this member is moved out of the parsed value; `sender` is still read from it below.
    args = std::move(*a);
  }
  // The repeats were recorded as paths for the whole line. A path args, order, id becomes argument
  // "order" with key "id"; a path of just args, order is too short and is left out.
  BridgeCommand out{*id, cmd->get<std::string>(), std::move(args),
                    repeated_argument_keys(repeated_keys, "args")};
  if (auto sender = value.find("sender"); sender != value.end()) {
    if (!sender->is_object()) return malformed(*id, "`sender` is not an object");
    bool webview_given = false;
    // Each name is paired with the field it fills. A member that is absent leaves the field's
    // default, while one of the wrong type rejects the whole line.
    for (auto [member, field] :
         {std::pair{"window", &out.window}, std::pair{"webview", &out.webview}, std::pair{"url", &out.url}}) {
      auto it = sender->find(member);
      if (it == sender->end()) continue;
      if (!it->is_string()) return malformed(*id, "`sender." + std::string(member) + "` is not a text");
      *field = it->get<std::string>();
      if (field == &out.webview) webview_given = true;
    }
    // Has to wait until the loop is done, when the final window is known. A sender with only
    // window "bar" gets webview "bar"; one that names neither keeps "main" for both.
    if (!webview_given) out.webview = out.window;
  }
  return out;
}

// The three shapes differ in where `id` goes, since members are in alphabetical order: after
// `error` and `bytes`, but before `ok`. Whoever adds a member must place it by hand to keep that
// order.
std::string reply_line(const Json& id, const platform::CommandResult& result) {
  // Written in place, members in the writer's order: a copy of a large
  // answer into an object around it would cost as much again.
  std::string line;
  if (!result) {
    line = "{\"error\":";
    append_json_string(line, result.error());
    line += ",\"id\":";
    append_json(line, id);
  } else if (const auto* bytes = std::get_if<platform::RawBytes>(&*result)) {
    line = "{\"bytes\":";
    // JSON text cannot hold arbitrary bytes, so they travel as base64 and parse_bridge_incoming
    // decodes them again.
    append_json_string(line, base64_encode(bytes->bytes));
    line += ",\"id\":";
    append_json(line, id);
  } else {
    line = "{\"id\":";
    append_json(line, id);
    line += ",\"ok\":";
    append_json(line, std::get<Json>(*result));
  }
  line += "}\n";
  return line;
}

std::string error_line(const std::optional<Json>& id, std::string_view text) {
  Json out = {{"error", text}};
  // Without an id the member is left out, not written as null; the client's parser relies on its
  // absence to tell such an error from a failed call.
  if (id) out["id"] = *id;
  return write_json(out) + "\n";
}

namespace {

// Events go out for every committed change, so their lines are written
// straight, members in the order the writer sorts them.
std::string written_event_line(std::string_view event, const Json& payload,
                               std::optional<std::string_view> target) {
  std::string line;
  // A starting capacity only; longer payloads make the string grow.
  line.reserve(128);
  line += "{\"event\":";
  append_json_string(line, event);
  line += ",\"payload\":";
  append_json(line, payload);
  // An untargeted event has no `target` member at all, which the client reads back as nullopt.
  if (target) {
    line += ",\"target\":";
    append_json_string(line, *target);
  }
  line += "}\n";
  return line;
}

}  // namespace

std::string event_line(std::string_view event, const Json& payload) {
  return written_event_line(event, payload, std::nullopt);
}

std::string event_line(std::string_view event, const Json& payload, std::string_view target) {
  return written_event_line(event, payload, target);
}

std::string channel_line(std::int64_t channel, const Json& message) {
  return write_json(Json{{"channel", channel}, {"message", message}}) + "\n";
}

// Nothing is checked here: parse_bridge_request refuses the line unless `id` is an integer or text
// and `args` is an object.
std::string command_line(const Json& id, std::string_view cmd, const Json& args) {
  return write_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

std::string command_line(const Json& id, std::string_view cmd, const Json& args, const Json& sender) {
  return write_json(Json{{"id", id}, {"cmd", cmd}, {"args", args}, {"sender", sender}}) + "\n";
}

std::string window_op_line(const Json& id, std::string_view window, std::string_view op) {
  return write_json(Json{{"id", id}, {"window", window}, {"op", op}}) + "\n";
}

std::string second_instance_line(const std::vector<std::string>& args) {
  return write_json(Json{{"second_instance", args}}) + "\n";
}

BridgeIncoming parse_bridge_incoming(std::string_view line) {
  auto read = read_line_json(line);
  if (!read) return malformed(std::nullopt, read.error());
  Json& value = *read;
  if (!value.is_object()) return malformed(std::nullopt, "not a JSON object");

  // An `event` or `channel` of the wrong type is no error in itself; the line goes on to be tested
  // as the next kind.
  if (auto event = value.find("event"); event != value.end() && event->is_string()) {
    // A missing payload becomes JSON null, and a `target` that is not text counts as absent.
    BridgeEvent out{event->get<std::string>(), value.value("payload", Json()), std::nullopt};
    if (auto target = value.find("target"); target != value.end() && target->is_string())
      out.target = target->get<std::string>();
    return out;
  }
  if (auto channel = value.find("channel"); channel != value.end() && channel->is_number_integer()) {
    return BridgeChannelMessage{channel->get<std::int64_t>(), value.value("message", Json())};
  }
  std::optional<Json> id;
  if (auto it = value.find("id"); it != value.end()) id = *it;
  if (auto error = value.find("error"); error != value.end() && error->is_string()) {
    // An error with no id cannot be tied to a call, so it is not a reply. Its text is passed on
    // unchanged, without the "Malformed bridge line: " prefix that malformed() would add.
    if (!id) return BridgeMalformed{std::nullopt, error->get<std::string>()};
    return BridgeReply{*id, std::unexpected(error->get<std::string>())};
  }
  if (!id) return malformed(std::nullopt, "no `id`");
  // Being present is enough, so "ok": null is a successful answer whose value is null.
  if (auto ok = value.find("ok"); ok != value.end()) {
    return BridgeReply{*id, platform::CommandValue(*ok)};
  }
  if (auto bytes = value.find("bytes"); bytes != value.end() && bytes->is_string()) {
    auto decoded = base64_decode(bytes->get<std::string>());
    // The id goes along so that the caller waiting for this reply can be told that it was
    // unreadable.
    if (!decoded) return malformed(id, decoded.error());
    return BridgeReply{*id, platform::CommandValue(platform::RawBytes{std::move(*decoded)})};
  }
  return malformed(id, "no `ok`, `bytes` or `error`");
}

}  // namespace tavolin::platform
