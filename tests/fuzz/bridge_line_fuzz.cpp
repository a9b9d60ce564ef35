// Fuzz target for the bridge's line reader: any bytes as one line from a
// client and as one line from the till. Whatever the reader accepts as a call
// must write back and read again as the same call, and every refusal must
// make an error line that a client reads as an error.
#include "common/json.h"
#include "fuzz/fuzz_support.h"
#include "platform/desktop/bridge_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace tavolin;
using namespace tavolin::platform;
using tavolin::fuzz::valid_utf8;

std::string_view without_newline(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  const std::string_view text(line.data(), line.size() - 1);
  if (text.find('\n') != std::string_view::npos) std::abort();  // one line, always
  return text;
}

void check_request(const BridgeRequest& request) {
  if (const auto* call = std::get_if<BridgeCommand>(&request)) {
    if (!call->args.is_object()) std::abort();
    if (!call->id.is_number_integer() && !call->id.is_string()) std::abort();
    const auto again = parse_bridge_request(without_newline(command_line(call->id, call->cmd, call->args)));
    const auto* same = std::get_if<BridgeCommand>(&again);
    if (!same) std::abort();
    // The writer replaces bytes that are not UTF-8; everything else comes back.
    if (valid_utf8(call->cmd) && same->cmd != call->cmd) std::abort();
    if (call->id.is_number_integer() && !json_identical(same->id, call->id)) std::abort();
  } else if (const auto* op = std::get_if<BridgeWindowOp>(&request)) {
    const auto again = parse_bridge_request(without_newline(window_op_line(op->id, op->window, op->op)));
    if (!std::holds_alternative<BridgeWindowOp>(again)) std::abort();
  } else if (const auto* launch = std::get_if<BridgeSecondInstance>(&request)) {
    const auto again = parse_bridge_request(without_newline(second_instance_line(launch->args)));
    const auto* same = std::get_if<BridgeSecondInstance>(&again);
    if (!same || same->args.size() != launch->args.size()) std::abort();
  } else {
    const auto& refused = std::get<BridgeMalformed>(request);
    if (!refused.error.starts_with("Malformed bridge line: ")) std::abort();
    const auto answer = parse_bridge_incoming(without_newline(error_line(refused.id, refused.error)));
    if (!valid_utf8(refused.error)) return;
    if (refused.id) {
      const auto* reply = std::get_if<BridgeReply>(&answer);
      if (!reply || reply->result.has_value() || reply->result.error() != refused.error) std::abort();
    } else {
      const auto* malformed = std::get_if<BridgeMalformed>(&answer);
      if (!malformed || malformed->error != refused.error) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  check_request(parse_bridge_request(line));

  const auto incoming = parse_bridge_incoming(line);
  if (const auto* reply = std::get_if<BridgeReply>(&incoming)) {
    (void)write_json(reply->id);
    if (reply->result) {
      if (const auto* value = std::get_if<Json>(&*reply->result)) (void)write_json(*value);
    }
  } else if (const auto* event = std::get_if<BridgeEvent>(&incoming)) {
    (void)event_line(event->event, event->payload);
  } else if (const auto* message = std::get_if<BridgeChannelMessage>(&incoming)) {
    (void)channel_line(message->channel, message->message);
  }
  return 0;
}
