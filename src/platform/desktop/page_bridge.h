#pragma once
// How a page of the windowed shell speaks to native code. The web view runs
// `page_bridge_script` first in every top-level page; it defines the frozen
// object `window.__TAVOLIN__`:
//   invoke(cmd, args = {})  -> Promise: the command's JSON result, an
//                              ArrayBuffer for raw bytes; rejected with the
//                              plain error text
//   listen(event, handler)  -> function that stops listening; handler gets
//                              {event, payload} for each window event
//   new Channel(onmessage)  -> a per-call channel: passed as an argument it
//                              travels as its id (an integer), and each
//                              message native code sends on that id reaches
//                              `onmessage`, in order
// A call travels as the text {"token": T, "cmd": NAME, "args": {...}} posted
// to the script message handler `kPageMessageHandler`, and is answered with
// the text `page_reply` writes. T is the secret of the web view: only script
// of the top-level page knows it, so a frame of another origin inside the
// page cannot call as the page.
#include "common/json.h"
#include "platform/desktop/command.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavolin::platform {

inline constexpr std::string_view kPageMessageHandler = "tavolin";
// A call larger than this is refused unread, as on the command bridge.
inline constexpr std::size_t kMaxPageMessageBytes = 16 * 1024 * 1024;

struct PageCall {
  std::string cmd;
  Json args;                               // an object
  std::vector<RepeatedKey> repeated_keys;  // within `args`
};

// The script that defines `window.__TAVOLIN__` for a web view with `token`.
std::string page_bridge_script(std::string_view token);

// Reads one posted call with the strict reader. Fails with
// "Malformed page call: ..." for anything but the form above and for a
// message without the web view's token.
std::expected<PageCall, std::string> read_page_call(std::string_view text, std::string_view token);

// {"ok": VALUE}, {"bytes": "BASE64"} or {"error": "TEXT"}, as the script
// reads it.
std::string page_reply(const CommandResult& result);

// Scripts that hand a window event, or a message on a per-call channel, to the
// page; they do nothing in a page without the bridge object. The event script
// ends in true when the page had the bridge object.
std::string page_event_script(std::string_view event, const Json& payload);
std::string page_channel_script(std::int64_t channel, const Json& message);

}  // namespace tavolin::platform
