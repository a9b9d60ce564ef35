/*
 * Finds helper programs on PATH, spawns them with their output in log files, and builds a private
 * X display and session bus from two of them. Xvfb starts first and reports its display number
 * through a pipe; only once that number is read does dbus-daemon start. Each HelperProcess holds
 * the pid of its child, and -1 means there is nothing to end, so moving or stopping one gives up
 * that pid.
 */
#include "support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>

extern char** environ;

namespace tavolin::testing {
namespace {

using clock = std::chrono::steady_clock;

// The display number Xvfb writes to `fd` once it accepts clients.
std::optional<std::string> read_display(int fd, std::chrono::seconds timeout) {
  std::string text;
  auto deadline = clock::now() + timeout;
  while (clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time so that the deadline is checked again; a timeout or an
    // interrupted poll just goes round.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
    // The number may arrive in pieces, so only a newline completes it: "99\n" gives "99".
    if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto end = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it. With "/usr/bin:/bin", the first round drops 9
    // characters and the second ends here.
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return std::nullopt;
}

HelperProcess::~HelperProcess() { stop(); }

void HelperProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Clearing pid_ makes a second stop(), such as the destructor's after end_server(), do nothing,
  // so a reaped pid that the system may reuse is not signalled.
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
}

bool HelperProcess::start(const std::vector<std::string>& args, const std::filesystem::path& log,
                          int keep_fd) {
  // The spawn call wants writable char pointers; these point into this copy, which must stay
  // unchanged until the call returns.
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of 1, as the actions run in order; both streams then share one file
  // offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, keep_fd);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

int HelperProcess::run(const std::vector<std::string>& args, const std::filesystem::path& log) {
  HelperProcess helper;
  if (!helper.start(args, log)) return -1;
  int status = 0;
  // Taken out of the helper so that its destructor does not signal or wait for the pid again.
  pid_t pid = std::exchange(helper.pid_, -1);
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::expected<VirtualDisplay, std::string> VirtualDisplay::start(const std::filesystem::path& dir, int width,
                                                                 int height) {
  const auto xvfb = find_program("Xvfb");
  const auto bus = find_program("dbus-daemon");
  if (!xvfb || !bus)
    return std::unexpected(std::string("Xvfb and dbus-daemon are needed (scripts/setup installs them)"));
  VirtualDisplay made;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::unexpected(std::string("no pipe for Xvfb"));
  const bool started =
      made.server_.start({xvfb->string(), "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                          std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                         dir / "xvfb.log", pipe_fds[1]);
  ::close(pipe_fds[1]);
  // With the parent's write end closed, an Xvfb that exits early gives end of file here instead of
  // using up the 20 seconds.
  auto number = started ? read_display(pipe_fds[0], std::chrono::seconds(20)) : std::nullopt;
  ::close(pipe_fds[0]);
  if (!number) return std::unexpected(std::string("Xvfb did not come up"));
  made.display_ = ":" + *number;
  made.bus_address_ = "unix:path=" + (dir / "bus").string();
  if (!made.bus_.start(
          {bus->string(), "--session", "--nofork", "--nopidfile", "--address=" + made.bus_address_},
          dir / "bus.log")) {
    return std::unexpected(std::string("dbus-daemon did not start"));
  }
  return made;
}

std::vector<std::pair<std::string, std::string>> VirtualDisplay::till_env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

}  // namespace tavolin::testing
