/*
 * Starts the till as a child process with its own folders and log files, then exchanges lines with
 * it over a socket in its data folder. Requests take their ids from one counter; whatever arrives
 * while waiting is filed by kind, so replies may come in any order and events are kept for later.
 * Nothing reads the socket in the background: lines are taken in only while a caller waits. The
 * exit code is stored once the child is reaped, and the destructor relies on it to decide whether
 * a signal is still needed before it removes the folders.
 */
#include "support/till_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavolin::testing {
namespace {

using clock = std::chrono::steady_clock;

// A file that does not exist reads as empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows the shell's convention: exit code 3 stays 3, while death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts TAVOLIN_BINARY with `args`, its output going to the two files; with
// limits, through a shell that sets them and then becomes the till.
std::expected<pid_t, std::string> spawn(const std::filesystem::path& binary,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const std::filesystem::path& out,
                                        const std::filesystem::path& err, const TillOptions& options) {
  std::vector<std::string> argv_text;
  std::string limits;
  if (options.open_file_limit) limits += "ulimit -n " + std::to_string(*options.open_file_limit) + " && ";
  if (options.address_space_limit) {
    // The shell counts this limit in KiB: 536870912 bytes become 524288, and a remainder under
    // 1024 is dropped.
    limits += "ulimit -v " + std::to_string(*options.address_space_limit / 1024) + " && ";
  }
  // `exec` keeps the process id, so later signals and waits reach the till and not a shell. The
  // binary arrives as $0 and its arguments as $@, which spares them any quoting. If a limit cannot
  // be set, `&&` stops there and the till is not started.
  if (!limits.empty()) argv_text = {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\""};
  argv_text.push_back(binary.empty() ? std::string(TAVOLIN_BINARY) : binary.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `argv_text`, which must not change until the spawn is
  // done.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copied because posix_spawn takes pointers to non-const characters.
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated at each start, so a till started on a reused root replaces the log of the one before
  // it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno. The program is
  // taken as a path, with no search through PATH.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string("TillProcess: spawn failed: ") + std::strerror(rc));
  return pid;
}

// Polls every 10 ms, and at least once even with a zero timeout. An answer means the child has
// been reaped, so its id must not be waited for or signalled again.
std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return decode_status(status);
    // Such as ECHILD, when there is no such child left to wait for.
    if (done < 0 && errno != EINTR) return -1;
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::expected<std::unique_ptr<TillProcess>, std::string> TillProcess::start(TillOptions options) {
  // The constructor is private, which rules out make_unique. From here on an early return runs the
  // destructor, which stops a till already started and removes a folder made here.
  std::unique_ptr<TillProcess> till(new TillProcess());
  if (options.reuse_root.empty()) {
    // An array and not a literal pointer, since mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/tavolin-till-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::unexpected("TillProcess: mkdtemp failed");
    till->root_ = pattern;
  } else {
    till->root_ = options.reuse_root;
    till->owns_root_ = false;
  }
  std::filesystem::create_directories(till->root_ / "home");
  // Kept so that run_again can use the same binary and environment.
  till->options_ = options;

  auto pid = spawn(options.binary, options.args, till->environment(options), till->root_ / "stdout.log",
                   till->root_ / "stderr.log", options);
  if (!pid) return std::unexpected(pid.error());
  till->pid_ = *pid;
  if (!options.wait_for_bridge) return till;

  auto socket = till->data_dir() / "shell.sock";
  auto deadline = clock::now() + options.start_timeout;
  while (clock::now() < deadline) {
    // A failed connection is taken as "not yet" and tried again, because the socket appears some
    // time after the process does.
    if (auto client = platform::BridgeClient::connect(socket)) {
      till->client_ = std::move(*client);
      return till;
    }
    // Looks once without waiting, so a till that dies early is reported at once with its code and
    // not after the whole start timeout.
    if (auto code = till->wait_exit(0ms)) {
      return std::unexpected("TillProcess: the till ended with code " + std::to_string(*code) +
                             " before its bridge answered: " + till->stderr_text());
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected("TillProcess: the bridge did not answer in time: " + till->stderr_text());
}

TillProcess::~TillProcess() {
  client_.reset();
  // A till that a test killed itself is only reaped; every other one is
  // stopped as a service manager would, and must end with 0: a crash on the
  // way out fails the test that ran it.
  const bool killed_by_test = last_signal_ && *last_signal_ != SIGTERM && *last_signal_ != SIGINT;
  // Once reaped, the id may belong to another process, so no signal is sent when an exit code is
  // known.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGTERM);
    const auto code = wait_exit(kStopTimeout);
    if (!code) {
      ::kill(pid_, SIGKILL);
      // Reaps the killed child before its folders are removed.
      wait_exit(5s);
      if (!killed_by_test) {
        ADD_FAILURE() << "TillProcess: the till did not stop within " << kStopTimeout.count()
                      << " ms of SIGTERM:\n"
                      << stderr_text();
      }
    } else if (*code != 0 && !killed_by_test) {
      ADD_FAILURE() << "TillProcess: the till ended with " << *code << " on SIGTERM, not 0:\n"
                    << stderr_text();
    }
  }
  // With an error code remove_all does not throw for file errors, which would end the program from
  // inside a destructor.
  std::error_code ignored;
  if (owns_root_ && !root_.empty()) std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path TillProcess::data_dir_in(const std::filesystem::path& root) {
  return root / "data" / "com.tavolin.epos";
}
std::filesystem::path TillProcess::data_dir() const { return data_dir_in(root_); }
std::filesystem::path TillProcess::config_dir() const { return root_ / "config" / "com.tavolin.epos"; }

std::vector<std::string> TillProcess::environment(const TillOptions& options) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The "=" is part of the match, so a variable that merely begins with HOME, such as HOMEPAGE,
    // is passed on.
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
        entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_CACHE_HOME=")) {
      continue;
    }
    // A variable of `extra_env` takes the place of the inherited one: the
    // first of two entries is the one a program reads.
    const auto overridden =
        std::any_of(options.extra_env.begin(), options.extra_env.end(),
                    [&](const auto& extra) { return entry.starts_with(extra.first + "="); });
    if (overridden) continue;
    env.emplace_back(entry);
  }
  if (options.set_home) env.push_back("HOME=" + (root_ / "home").string());
  if (options.set_xdg_data_home) env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
  if (options.set_xdg_config_home) env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
  // Added last, so an entry for HOME or an XDG folder counts only when the matching `set_` option
  // is off; otherwise the one above comes first.
  for (const auto& [name, value] : options.extra_env) env.push_back(name + "=" + value);
  return env;
}

template <class Done>
std::expected<void, std::string> TillProcess::read_until(Done done, std::chrono::milliseconds timeout) {
  // One deadline for the whole wait: a stream of unrelated events does not extend it.
  auto deadline = clock::now() + timeout;
  // Tested before reading, so something already filed is found without touching the bridge, even
  // after the connection is gone.
  while (!done()) {
    if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    // A time-out is not an error here; callers look at their own queue again to tell it from
    // success.
    if (left.count() <= 0) return {};
    auto line = client_->read_line(left);
    if (!line) return std::unexpected("TillProcess: " + line.error());
    if (!*line) continue;
    auto incoming = platform::parse_bridge_incoming(**line);
    if (auto* event = std::get_if<platform::BridgeEvent>(&incoming)) {
      events_.push_back(std::move(*event));
    } else if (auto* message = std::get_if<platform::BridgeChannelMessage>(&incoming)) {
      channel_messages_.push_back(std::move(*message));
    } else if (auto* reply = std::get_if<platform::BridgeReply>(&incoming)) {
      // The awaited reply is filed like the others, and await_reply then picks it out by id.
      early_replies_.emplace_back(reply->id, std::move(reply->result));
    } else {
      return std::unexpected("TillProcess: " + std::get<platform::BridgeMalformed>(incoming).error);
    }
  }
  return {};
}

platform::CommandResult TillProcess::await_reply(const Json& id, std::chrono::milliseconds timeout) {
  // Searched afresh each time, because filing another reply may move the vector's elements and
  // invalidate an iterator.
  auto find = [&] {
    return std::find_if(early_replies_.begin(), early_replies_.end(),
                        [&](const auto& reply) { return reply.first == id; });
  };
  if (auto read = read_until([&] { return find() != early_replies_.end(); }, timeout); !read)
    return std::unexpected(read.error());
  auto found = find();
  if (found == early_replies_.end())
    return std::unexpected(std::string("TillProcess: timed out waiting for a reply"));
  auto result = std::move(found->second);
  // A reply is handed out once. One that arrives after its time-out stays filed, and reply_to can
  // still fetch it by id.
  early_replies_.erase(found);
  return result;
}

platform::CommandResult TillProcess::call(std::string_view cmd, Json args,
                                          std::chrono::milliseconds timeout) {
  if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
  Json id = next_id_++;
  if (auto sent = client_->send_line(platform::command_line(id, cmd, args)); !sent) {
    return std::unexpected("TillProcess: " + sent.error());
  }
  return await_reply(id, timeout);
}

std::expected<Json, std::string> TillProcess::send_call(std::string_view cmd, Json args) {
  if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
  // Drawn from the counter that `call`, `call_from` and `window_op` also use, so calls in flight
  // do not share an id.
  Json id = next_id_++;
  if (auto sent = client_->send_line(platform::command_line(id, cmd, args)); !sent) {
    return std::unexpected("TillProcess: " + sent.error());
  }
  return id;
}

platform::CommandResult TillProcess::reply_to(const Json& id, std::chrono::milliseconds timeout) {
  return await_reply(id, timeout);
}

platform::CommandResult TillProcess::call_from(const Json& sender, std::string_view cmd, Json args,
                                               std::chrono::milliseconds timeout) {
  if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
  Json id = next_id_++;
  if (auto sent = client_->send_line(platform::command_line(id, cmd, args, sender)); !sent) {
    return std::unexpected("TillProcess: " + sent.error());
  }
  return await_reply(id, timeout);
}

std::expected<Json, std::string> TillProcess::window_op(std::string_view window, std::string_view op,
                                                        std::chrono::milliseconds timeout) {
  if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
  Json id = next_id_++;
  if (auto sent = client_->send_line(platform::window_op_line(id, window, op)); !sent) {
    return std::unexpected("TillProcess: " + sent.error());
  }
  auto result = await_reply(id, timeout);
  if (!result) return std::unexpected(result.error());
  if (auto* json = std::get_if<Json>(&*result)) return *json;
  return std::unexpected(std::string("TillProcess: a window operation answered bytes"));
}

// Both stop as soon as what they wait for has arrived; a lost bridge ends
// the wait too, keeping whatever came before it.
std::optional<platform::BridgeEvent> TillProcess::next_event(std::chrono::milliseconds timeout) {
  (void)read_until([&] { return !events_.empty(); }, timeout);
  // The queue decides, not the outcome of the read: an event that came in before the bridge was
  // lost is still delivered.
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

std::optional<platform::BridgeChannelMessage> TillProcess::next_channel_message(
    std::chrono::milliseconds timeout) {
  (void)read_until([&] { return !channel_messages_.empty(); }, timeout);
  if (channel_messages_.empty()) return std::nullopt;
  auto message = std::move(channel_messages_.front());
  channel_messages_.pop_front();
  return message;
}

std::expected<void, std::string> TillProcess::send_raw_line(std::string_view line) {
  if (!client_) return std::unexpected(std::string("TillProcess: no bridge connection"));
  return client_->send_line(line);
}

std::optional<std::string> TillProcess::read_raw_line(std::chrono::milliseconds timeout) {
  if (!client_) return std::nullopt;
  auto line = client_->read_line(timeout);
  // Takes the next line straight from the connection, past the queues, so lines already filed do
  // not show up here. A lost bridge and a time-out look the same to the caller.
  if (!line || !*line) return std::nullopt;
  return **line;
}

std::optional<int> TillProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; asking the system again would give -1 in place of the real
  // code.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  exit_code_ = wait_pid(pid_, timeout);
  return exit_code_;
}

void TillProcess::send_signal(int signal) {
  if (pid_ > 0 && !exit_code_) {
    // Remembered for the destructor, which excuses a bad ending after signals such as SIGKILL but
    // still expects 0 after SIGTERM or SIGINT.
    last_signal_ = signal;
    ::kill(pid_, signal);
  }
}

std::string TillProcess::stderr_text() const { return read_text(root_ / "stderr.log"); }

RunResult TillProcess::run_again(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  // Shared by all objects in the test program, so two of them on one root do not overwrite each
  // other's files.
  static int runs = 0;
  auto out = root_ / ("run-" + std::to_string(++runs) + ".out");
  auto err = root_ / ("run-" + std::to_string(runs) + ".err");
  RunResult result;
  // Default options here mean the second process runs without the descriptor and memory limits of
  // the first, though its environment is the same.
  auto pid = spawn(options_.binary, args, environment(options_), out, err, TillOptions{});
  if (!pid) {
    result.err = pid.error();
    return result;
  }
  auto code = wait_pid(*pid, timeout);
  if (!code) {
    ::kill(*pid, SIGKILL);
    wait_pid(*pid, 5s);
  }
  // Still empty after a time-out, even though the process was then killed, so the result is -1 and
  // not 137.
  result.exit_code = code.value_or(-1);
  result.out = read_text(out);
  result.err = read_text(err);
  return result;
}

}  // namespace tavolin::testing
