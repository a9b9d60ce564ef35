#pragma once
// What stands in for starting a program with administrator rights through
// the till PC's consent prompt, and waiting for it.
//
// The program runs through an elevation launcher, named by the setting
// TAVOLIN_ELEVATION_LAUNCHER (unset or empty: "pkexec"), which is started
// with posix_spawnp and the argument vector {launcher, program, args...},
// never through a shell, with standard input on /dev/null and the till's
// working folder and environment. Whatever asks the user for approval is the
// launcher's own: a refusal arrives as its exit status.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavolin::platform {

enum class ElevationError {
  cannot_launch,       // the launcher could not be started
  cannot_read_result,  // the wait failed, so the outcome is unknown
};

// The exit status as the process gives it (0..255 on Linux: only its low 8
// bits survive); a process ended by a signal gives 128 plus the signal's
// number, as a shell reports it. Waits without a time limit. Blocking.
std::expected<std::uint32_t, ElevationError> run_elevated(const std::string& launcher,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& args);

// The setting's launcher.
std::string elevation_launcher_from_env();

}  // namespace tavolin::platform
