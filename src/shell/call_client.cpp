/*
 * Makes one command call to a running till and turns the answer into output and an exit code. The
 * arguments are checked before anything is opened, so a usage mistake answers 2 even when no till
 * is up. Then it connects to the socket in the app data folder, sends one request line and reads
 * lines until the reply with its own id arrives. Errors go to standard error through `fail`, which
 * leaves standard output to the result.
 */
#include "shell/call_client.h"

#include "common/json.h"
#include "common/json_reader.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "platform/os/paths.h"

#include <fmt/format.h>
#include <cstdio>

namespace tavolin::shell {
namespace {

int fail(int code, const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  return code;
}

}  // namespace

int call_running_till(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return fail(2, "usage: tavolin-epos call CMD [JSON-ARGS]");
  Json call_args = Json::object();
  if (args.size() == 2) {
    // The strict reader's nesting limit keeps the line within what the
    // till's bridge reads.
    auto parsed = parse_json(args[1]);
    if (!parsed) return fail(2, "JSON-ARGS is not JSON: " + parsed.error().describe());
    if (!parsed->is_object()) return fail(2, "JSON-ARGS must be a JSON object");
    call_args = std::move(*parsed);
  }
  auto dir = platform::app_data_dir_from_env();
  if (!dir) return fail(1, "Failed to resolve app data dir: " + dir.error());
  auto socket = *dir / "shell.sock";
  auto client = platform::BridgeClient::connect(socket);
  if (!client) {
    return fail(1, fmt::format("No running till at {}: {}", socket.string(), client.error()));
  }
  // One request is sent per connection, so a constant id is enough to pick out its reply below.
  const Json id = 1;
  if (auto sent = client->send_line(platform::command_line(id, args[0], call_args)); !sent) {
    return fail(1, "Failed to send the call: " + sent.error());
  }
  // A read that fails ends the call with 1; one that succeeds without a line just reads again.
  for (;;) {
    auto line = client->read_line(std::chrono::milliseconds(-1));
    if (!line) return fail(1, line.error());
    if (!*line) continue;
    auto incoming = platform::parse_bridge_incoming(**line);
    auto* reply = std::get_if<platform::BridgeReply>(&incoming);
    if (reply == nullptr || reply->id != id) continue;  // events, channel messages, others
    if (!reply->result) return fail(1, reply->result.error());
    if (const auto* bytes = std::get_if<platform::RawBytes>(&*reply->result)) {
      std::fwrite(bytes->bytes.data(), 1, bytes->bytes.size(), stdout);
    } else {
      std::string text = write_json(std::get<Json>(*reply->result)) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // Standard output is buffered, so a write error may first show at this flush; it makes the
    // exit code 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
}

}  // namespace tavolin::shell
