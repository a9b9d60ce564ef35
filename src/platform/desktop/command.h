#pragma once
// What a native command answers to the interface: a JSON value, raw bytes (the
// page receives binary data), or a plain error text passed through unchanged.
#include "common/json.h"
#include "common/propagate.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavolin::platform {

struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// A key that the caller's text gave twice in one object inside argument
// `argument`; the parsed arguments keep only its last value.
struct RepeatedKey {
  std::string argument;
  std::string key;
};

// The repeats of `repeated_keys` (as common/json_reader.h reports them for
// the whole message) that lie inside `args_key`'s object.
inline std::vector<RepeatedKey> repeated_argument_keys(
    const std::vector<std::vector<std::string>>& repeated_keys, std::string_view args_key) {
  std::vector<RepeatedKey> out;
  for (const auto& where : repeated_keys)
    if (where.size() >= 3 && where[0] == args_key) out.push_back({where[1], where.back()});
  return out;
}

using CommandValue = std::variant<Json, RawBytes>;
using CommandResult = std::expected<CommandValue, std::string>;

// Most bodies answer JSON; this lifts their result into a command reply.
inline CommandResult to_command_result(std::expected<Json, std::string> result) {
  RETURN_IF_ERROR(result);
  return CommandValue(std::move(*result));
}

}  // namespace tavolin::platform

#include "platform/desktop/access.h"

#include <functional>

namespace tavolin::platform {

// One call of the interface as the bridge hands it to the dispatcher. `reply`
// must be called exactly once, from any thread. `send_channel` delivers a
// message on the per-call channel whose id the page passed as an argument.
struct CommandCall {
  std::string name;
  Json args;                               // an object; keys the command does not know are ignored
  std::vector<RepeatedKey> repeated_keys;  // usually none
  std::function<void(CommandResult)> reply;
  std::function<void(std::int64_t channel, Json message)> send_channel;
  // The page that made the call. A call made in-process is the main window's.
  std::string window = "main";
  std::string webview = "main";
  std::string url = std::string(kAppOrigin);
};

}  // namespace tavolin::platform
