#pragma once
// Runs the real till binary on a private temporary folder and talks to it
// over its command bridge, for black-box tests.
//
//   auto till = TillProcess::start();            // waits until the bridge answers
//   ASSERT_TRUE(till) << till.error();
//   auto answer = (*till)->call("get_pairing_code");
//   auto state = (*till)->window_op("main", "state");
//
// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME point into the temporary folder
// (XDG_CACHE_HOME is dropped, so the cache folder is $HOME/.cache), which is
// removed (after the till is stopped) when the object goes. A till still
// running then is sent SIGTERM, and anything but exit code 0 fails the test.
#include "common/json.h"
#include "platform/desktop/bridge_client.h"
#include "platform/desktop/bridge_protocol.h"
#include "platform/desktop/command.h"

#include <sys/types.h>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolin::testing {

using namespace std::chrono_literals;

struct TillOptions {
  std::vector<std::string> args = {"--headless"};
  // The till to start; none starts the one this tree built (TAVOLIN_BINARY).
  std::filesystem::path binary;
  // Which of the folder variables the till gets; an unset one is removed from
  // its environment altogether.
  bool set_home = true;
  bool set_xdg_data_home = true;
  bool set_xdg_config_home = true;
  std::vector<std::pair<std::string, std::string>> extra_env;
  // False for a till expected to stop at start: `start` then returns at once.
  bool wait_for_bridge = true;
  std::chrono::milliseconds start_timeout = 15s;
  // Runs on the folders of an earlier TillProcess (which keeps owning them).
  std::filesystem::path reuse_root;
  // Both the soft and the hard limit on open descriptors of the till (as
  // `ulimit -n` sets them); none keeps the test's own.
  std::optional<int> open_file_limit;
  // The till's limit on its address space in bytes (as `ulimit -v` sets
  // it); none keeps the test's own.
  std::optional<std::size_t> address_space_limit;
};

struct RunResult {
  int exit_code = -1;  // 128 + signal when killed; -1 when it did not end in time
  std::string out;
  std::string err;
};

class TillProcess {
 public:
  // How long the destructor's SIGTERM may take: the LAN server's own stop
  // and then the process's threads, each within its bound.
  static constexpr std::chrono::milliseconds kStopTimeout = 20s;

  static std::expected<std::unique_ptr<TillProcess>, std::string> start(TillOptions options = {});
  ~TillProcess();
  TillProcess(const TillProcess&) = delete;
  TillProcess& operator=(const TillProcess&) = delete;

  // The application data folder a till started on `root` uses, for a test
  // that prepares it (e.g. its epos.db) before the start.
  static std::filesystem::path data_dir_in(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;    // the application data folder
  std::filesystem::path config_dir() const;  // holds the registry file
  pid_t pid() const { return pid_; }

  // One command call; events and channel messages read on the way are kept
  // for `next_event` / `next_channel_message`. A timeout or a lost bridge is
  // an error text starting "TillProcess: ".
  platform::CommandResult call(std::string_view cmd, Json args = Json::object(),
                               std::chrono::milliseconds timeout = 10s);
  // A call sent without waiting for its reply, for tests that keep several
  // in flight: gives the call's id for `reply_to`.
  std::expected<Json, std::string> send_call(std::string_view cmd, Json args = Json::object());
  // The reply to a call sent with `send_call`; as `call` on a time-out.
  platform::CommandResult reply_to(const Json& id, std::chrono::milliseconds timeout = 10s);
  // The same call as the page named by `sender` (the bridge's "sender" object).
  platform::CommandResult call_from(const Json& sender, std::string_view cmd, Json args = Json::object(),
                                    std::chrono::milliseconds timeout = 10s);
  std::expected<Json, std::string> window_op(std::string_view window, std::string_view op,
                                             std::chrono::milliseconds timeout = 10s);
  std::optional<platform::BridgeEvent> next_event(std::chrono::milliseconds timeout = 5s);
  std::optional<platform::BridgeChannelMessage> next_channel_message(std::chrono::milliseconds timeout = 5s);

  // The bridge without the helper's framing, for tests of the bridge itself.
  std::expected<void, std::string> send_raw_line(std::string_view line);
  std::optional<std::string> read_raw_line(std::chrono::milliseconds timeout = 5s);

  // The exit code once the till has ended, nullopt if it is still running
  // when `timeout` passes.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  void send_signal(int signal);
  std::string stderr_text() const;

  // Runs the binary again with the same folders and waits for it: `call ...`
  // or a second launch.
  RunResult run_again(std::vector<std::string> args, std::chrono::milliseconds timeout = 15s) const;

 private:
  TillProcess() = default;
  std::vector<std::string> environment(const TillOptions& options) const;
  platform::CommandResult await_reply(const Json& id, std::chrono::milliseconds timeout);
  // Reads lines until `done()` holds or `timeout` passes, filing each as an
  // event, a channel message or a reply. Fails on a lost bridge or a
  // malformed line, not on the time-out.
  template <class Done>
  std::expected<void, std::string> read_until(Done done, std::chrono::milliseconds timeout);

  std::filesystem::path root_;
  bool owns_root_ = true;
  TillOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::optional<platform::BridgeClient> client_;
  std::deque<platform::BridgeEvent> events_;
  std::deque<platform::BridgeChannelMessage> channel_messages_;
  std::vector<std::pair<Json, platform::CommandResult>> early_replies_;
  std::int64_t next_id_ = 1;
  std::optional<int> last_signal_;  // the last one `send_signal` sent
};

}  // namespace tavolin::testing
