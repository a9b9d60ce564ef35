#pragma once
// The command bridge's wire format. It stands in for the desktop shell's IPC
// between the page and native code.
//
// A Unix-domain stream socket, `shell.sock` in the application data folder
// (mode 0600 in a 0700 folder; never a network port). Both ways, one compact
// JSON object per line, '\n'-terminated. From a client:
//   {"id": N, "cmd": "name", "args": {...},      a command call; "args" may be
//    "sender": {"window": LABEL,                  omitted and then is {}; the
//               "webview": LABEL, "url": URL}}    sender names the calling page:
//                                                 each member may be omitted,
//                                                 the window is then "main", the
//                                                 webview the window and the URL
//                                                 the application's own origin
//   {"id": N, "window": LABEL, "op": OP}         a window operation, OP one of
//                                                 "state", "destroy", "open", "show"
//   {"second_instance": ["arg", ...]}            a later launch handing over
// From the till:
//   {"id": N, "ok": VALUE}                       a command's JSON result
//   {"id": N, "bytes": "BASE64"}                 a command's raw-bytes result
//   {"id": N, "error": "TEXT"}                   a failure, text unchanged
//   {"event": NAME, "payload": VALUE}            a window event, to every client
//   {"event": NAME, "payload": VALUE,            an event for the window LABEL
//    "target": LABEL}                             only, also to every client: a
//                                                 client acts on it only for
//                                                 that window's page
//   {"channel": ID, "message": VALUE}            a per-call channel message, to
//                                                 the client that made the call
// N is an integer or a string and is echoed as given. Lines are read by the
// strict JSON reader, nested at most 127 levels. A line that is not such an
// object is answered {"error": "Malformed bridge line: ..."} ("... nested more
// than 127 levels deep" for one past the limit), with the id when one could
// be read, and the connection stays open.
#include "common/json.h"
#include "platform/desktop/access.h"
#include "platform/desktop/command.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavolin::platform {

struct BridgeCommand {
  Json id;
  std::string cmd;
  Json args;
  std::vector<RepeatedKey> repeated_keys;  // within `args`
  std::string window = "main";
  std::string webview = "main";
  std::string url = std::string(kAppOrigin);
};

struct BridgeWindowOp {
  Json id;
  std::string window;
  std::string op;
};

struct BridgeSecondInstance {
  std::vector<std::string> args;
};

struct BridgeMalformed {
  std::optional<Json> id;
  std::string error;
};

using BridgeRequest = std::variant<BridgeCommand, BridgeWindowOp, BridgeSecondInstance, BridgeMalformed>;

// Reads one line from a client (without its '\n').
BridgeRequest parse_bridge_request(std::string_view line);

// Lines written by the till, each ending in '\n'.
std::string reply_line(const Json& id, const platform::CommandResult& result);
std::string error_line(const std::optional<Json>& id, std::string_view text);
std::string event_line(std::string_view event, const Json& payload);
std::string event_line(std::string_view event, const Json& payload, std::string_view target);
std::string channel_line(std::int64_t channel, const Json& message);

// Lines written by a client, each ending in '\n'.
std::string command_line(const Json& id, std::string_view cmd, const Json& args);
// The same with a "sender" object (members as given; `sender` an object).
std::string command_line(const Json& id, std::string_view cmd, const Json& args, const Json& sender);
std::string window_op_line(const Json& id, std::string_view window, std::string_view op);
std::string second_instance_line(const std::vector<std::string>& args);

// One line from the till as a client reads it.
struct BridgeReply {
  Json id;
  platform::CommandResult result;
};
struct BridgeEvent {
  std::string event;
  Json payload;
  std::optional<std::string> target;  // the one window it is for
};
struct BridgeChannelMessage {
  std::int64_t channel = 0;
  Json message;
};
using BridgeIncoming = std::variant<BridgeReply, BridgeEvent, BridgeChannelMessage, BridgeMalformed>;
BridgeIncoming parse_bridge_incoming(std::string_view line);

}  // namespace tavolin::platform
