/*
 * Tells whether one named service is missing, running or installed but not running, by asking
 * systemctl or reading a status file. A setting text picks the manager and the service name
 * together, and each query then does its work anew, with nothing remembered. The systemd way runs
 * a child process under a time and size limit and hands its output to a separate parser. A setting
 * of unknown form still yields a manager, so the failure shows at the query and not at set-up.
 */
#include "platform/os/service_manager.h"

#include "common/settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <vector>

extern char** environ;

namespace tavolin::platform {
namespace {

constexpr std::string_view kDefaultSetting = "systemd:TavolinCameraHost.service";
constexpr std::size_t kMaxOutput = 64 * 1024;

// Runs argv without a shell and collects its standard output, for at most
// `limit`; nullopt when it cannot be started, ends abnormally or overruns.
struct ProcessOutput {
  // Stays -1 until the child has ended normally.
  int exit_code = -1;
  std::string out;
};

// Once the child has started, every way out passes through waitpid(), so no zombie is left behind.
// argv must not be empty, as its first element names the program.
std::expected<ProcessOutput, ServiceError> run_process(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
  // standard output stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(ServiceError::manager_unavailable);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawnp wants char* but does not change the texts; the pointers are valid because argv
  // outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end must close as well, or reading would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(ServiceError::manager_unavailable);
  }
  ProcessOutput result;
  // One deadline covers all reads, so a child that trickles output cannot stretch it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool overran = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      overran = true;
      break;
    }
    std::array<char, 4096> buffer;
    ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after appending, so the text can reach 65536 + 4096 bytes before the run is given up
    // and its output dropped.
    if (result.out.size() > kMaxOutput) {
      overran = true;
      break;
    }
  }
  ::close(pipe_fds[0]);
  // Without the kill, the wait below could last as long as the child does. The pid is still the
  // child's, as it has not been reaped yet.
  if (overran) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (overran || !WIFEXITED(status)) return std::unexpected(ServiceError::manager_unavailable);
  result.exit_code = WEXITSTATUS(status);
  return result;
}

class SystemdServiceManager : public ServiceManager {
 public:
  std::expected<ServiceState, ServiceError> query(std::string_view service) const override {
    std::string unit(service);
    // A name with a dot counts as complete: "cam" becomes "cam.service", while "cam.socket" stays
    // as it is.
    if (unit.find('.') == std::string::npos) unit += ".service";
    // "--" keeps a unit name from ever reading as an option.
    auto run =
        run_process({"systemctl", "show", "--property=LoadState", "--property=ActiveState", "--", unit},
                    std::chrono::seconds(5));
    if (!run) return std::unexpected(run.error());
    // A unit that does not exist is recognised from LoadState in the output, not from this exit
    // code.
    if (run->exit_code != 0) return std::unexpected(ServiceError::manager_unavailable);
    return service_state_from_systemctl(run->out);
  }
};

class StatusFileServiceManager : public ServiceManager {
 public:
  explicit StatusFileServiceManager(std::string path) : path_(std::move(path)) {}

  std::expected<ServiceState, ServiceError> query(std::string_view) const override {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // ENOENT also covers a missing folder on the way to the file.
      if (errno == ENOENT) return ServiceState::missing;
      return std::unexpected(ServiceError::cannot_open);
    }
    std::string text;
    std::array<char, 256> buffer;
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return std::unexpected(ServiceError::cannot_query);
      }
      // Only the first line matters, so reading stops soon after 1024 bytes, with at most 1024 +
      // 256 held.
      if (n == 0 || text.size() > 1024) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Without a line break the whole text is the line. The match is exact: an empty file, or
    // "running" with a trailing space, is not running.
    const std::string first_line = text.substr(0, text.find('\n'));
    return first_line == "running" ? ServiceState::running : ServiceState::not_running;
  }

 private:
  std::string path_;
};

class UnavailableServiceManager : public ServiceManager {
 public:
  std::expected<ServiceState, ServiceError> query(std::string_view) const override {
    return std::unexpected(ServiceError::manager_unavailable);
  }
};

}  // namespace

// The two properties may come in either order, other lines are skipped, and a repeated property
// takes its last value.
std::expected<ServiceState, ServiceError> service_state_from_systemctl(std::string_view output) {
  std::string_view load;
  std::string_view active;
  bool has_load = false;
  bool has_active = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a line break leaves nothing over, which ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.starts_with("LoadState=")) {
      load = line.substr(10);
      has_load = true;
    } else if (line.starts_with("ActiveState=")) {
      active = line.substr(12);
      has_active = true;
    }
  }
  if (!has_load) return std::unexpected(ServiceError::cannot_open);
  // Tested before ActiveState, because systemd reports a unit it cannot find as inactive, which
  // would otherwise read as installed but not running.
  if (load == "not-found") return ServiceState::missing;
  if (!has_active || active.empty()) return std::unexpected(ServiceError::cannot_query);
  // States in between, such as "activating", and "failed" count as not running.
  return active == "active" ? ServiceState::running : ServiceState::not_running;
}

std::unique_ptr<ServiceManager> make_systemd_service_manager() {
  return std::make_unique<SystemdServiceManager>();
}

std::unique_ptr<ServiceManager> make_status_file_service_manager(std::string path) {
  return std::make_unique<StatusFileServiceManager>(std::move(path));
}

ConfiguredService camera_host_service_from_setting(std::string_view setting) {
  if (setting.empty()) setting = kDefaultSetting;
  // The prefix alone is 8 characters long, so "systemd:" with no unit falls through to the
  // unavailable manager, as does "file:" with no path.
  if (setting.starts_with("systemd:") && setting.size() > 8)
    return {make_systemd_service_manager(), std::string(setting.substr(8))};
  if (setting.starts_with("file:") && setting.size() > 5)
    return {make_status_file_service_manager(std::string(setting.substr(5))), "TavolinCameraHost"};
  return {std::make_unique<UnavailableServiceManager>(), "TavolinCameraHost"};
}

ConfiguredService camera_host_service_from_env() {
  // Unset and empty both take the default setting.
  return camera_host_service_from_setting(read_setting(Setting::camera_host_service).value_or(""));
}

}  // namespace tavolin::platform
