/*
 * Builds the JavaScript that pages run and reads the calls they post back. The bridge script
 * carries the web view's token into the page, `invoke` sends it with each call, and
 * `read_page_call` accepts a call only when the same token comes back. `page_reply` writes the
 * answer in the form `invoke` unpacks, while the two script builders at the end reach listeners
 * and channels through the frozen object. Nothing here keeps state, so the caller must pass the
 * same token to the script and to the reader.
 */
#include "platform/desktop/page_bridge.h"

#include "common/base64.h"
#include "common/json_reader.h"

#include <openssl/crypto.h>

namespace tavolin::platform {
namespace {

// Runs before the page's own script. Everything the page may use is frozen,
// so page script cannot swap the function that native code calls back.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers["@HANDLER@"];
  if (!port || window.__TAVOLIN__) return;
  const token = "@TOKEN@";
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const toBuffer = (text) => {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  };
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return this.id; }
  }
  const invoke = async (cmd, args = {}) => {
    const answer = JSON.parse(await port.postMessage(JSON.stringify({ token, cmd, args })));
    if ("error" in answer) throw answer.error;
    if ("bytes" in answer) return toBuffer(answer.bytes);
    return answer.ok;
  };
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (message) => handler(message);
    listeners.get(event).add(entry);
    return () => listeners.get(event).delete(entry);
  };
  const deliverEvent = (event, payload) => {
    for (const entry of [...(listeners.get(event) || [])]) {
      try { entry({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  const deliverChannel = (id, message) => {
    const channel = channels.get(id);
    if (channel) channel.onmessage(message);
  };
  Object.defineProperty(window, "__TAVOLIN__", {
    value: Object.freeze({ invoke, listen, Channel, deliverEvent, deliverChannel }),
  });
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::unexpected<std::string> malformed(std::string_view why) {
  return std::unexpected("Malformed page call: " + std::string(why));
}

}  // namespace

// The token goes in last and as it stands, inside a double-quoted script string, so it must hold
// no quote, backslash or line break.
std::string page_bridge_script(std::string_view token) {
  auto script = replace_all(std::string(kBridgeScript), "@HANDLER@", kPageMessageHandler);
  return replace_all(std::move(script), "@TOKEN@", token);
}

std::expected<PageCall, std::string> read_page_call(std::string_view text, std::string_view token) {
  // Checked before parsing, so an oversized text costs no parse. A text of exactly 16 MiB still
  // passes.
  if (text.size() > kMaxPageMessageBytes) return malformed("larger than 16 MiB");
  std::vector<std::vector<std::string>> repeated_keys;
  auto value = parse_json(text, repeated_keys);
  if (!value) return malformed(value.error().message);
  if (!value->is_object()) return malformed("not a JSON object");
  auto given = value->find("token");
  // Compared in constant time: the token is the only thing that tells the
  // page's own script from a frame inside it.
  if (given == value->end() || !given->is_string() ||
      given->get_ref<const std::string&>().size() != token.size() ||
      CRYPTO_memcmp(given->get_ref<const std::string&>().data(), token.data(), token.size()) != 0) {
    // The sizes are compared first because CRYPTO_memcmp reads `token.size()` bytes from both
    // sides. A missing token, one that is not a text and a wrong one all get this same answer.
    return malformed("not from this page");
  }
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return malformed("`cmd` is missing or not a text");
  // The arguments start as an empty object, so {"token": T, "cmd": "x"} reads like a call with
  // "args": {}. The parser reports repeated keys for the whole message; only those within `args`
  // go on with the call.
  PageCall call{cmd->get<std::string>(), Json::object(), repeated_argument_keys(repeated_keys, "args")};
  if (auto args = value->find("args"); args != value->end()) {
    if (!args->is_object()) return malformed("`args` is not an object");
    call.args = std::move(*args);
  }
  return call;
}

// The key chosen here decides what `invoke` does: "error" makes it throw the text, "bytes" becomes
// an ArrayBuffer, and otherwise it returns "ok". A command that yields null gives {"ok":null},
// which still resolves.
std::string page_reply(const CommandResult& result) {
  if (!result) return write_json(Json{{"error", result.error()}});
  if (const auto* bytes = std::get_if<RawBytes>(&*result)) {
    return write_json(Json{{"bytes", base64_encode(bytes->bytes)}});
  }
  return write_json(Json{{"ok", std::get<Json>(*result)}});
}

// The comma expression makes the script's value true once `deliverEvent` has returned, even when
// nobody listens, since errors thrown by handlers are caught there. Name and payload are written
// as JSON, so quotes in them cannot end the script's literals.
std::string page_event_script(std::string_view event, const Json& payload) {
  return "window.__TAVOLIN__ ? (window.__TAVOLIN__.deliverEvent(" + write_json(Json(event)) + "," +
         write_json(payload) + "), true) : false;";
}

// The id is written as a bare number because the page's channel map is keyed by numbers; a quoted
// id would find nothing. An id the page does not know is ignored.
std::string page_channel_script(std::int64_t channel, const Json& message) {
  return "window.__TAVOLIN__ && window.__TAVOLIN__.deliverChannel(" + std::to_string(channel) + "," +
         write_json(message) + ");";
}

}  // namespace tavolin::platform
