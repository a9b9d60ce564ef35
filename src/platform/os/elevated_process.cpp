/*
 * Runs a program through a launcher command, waits for it to end and turns its wait status into
 * one number. Failures to start and failures to learn the outcome stay distinct errors.
 */
#include "platform/os/elevated_process.h"

#include "common/settings.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace tavolin::platform {

std::expected<std::uint32_t, ElevationError> run_elevated(const std::string& launcher,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv = {launcher, program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // These pointers refer into the strings of argv, which must not be changed or resized until the
  // spawn has returned.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(ElevationError::cannot_launch);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and searches PATH when the launcher's name has
  // no slash.
  const int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(ElevationError::cannot_launch);

  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, 0);
    if (waited == pid) break;
    // A signal handled by this process can interrupt the wait; the child is still running then, so
    // wait again.
    if (waited < 0 && errno == EINTR) continue;
    return std::unexpected(ElevationError::cannot_read_result);
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return std::unexpected(ElevationError::cannot_read_result);
}

std::string elevation_launcher_from_env() {
  return read_setting(Setting::elevation_launcher).value_or("pkexec");
}

}  // namespace tavolin::platform
