/*
 * Checks what a page asks to open or run against the configured pattern and program list, and
 * starts the system's opener without waiting for it. `open` matches the target and hands it to the
 * launcher; the default launcher spawns the process and passes its pid to a background reaper.
 * `sidecar_path` only works out a path and starts nothing.
 */
#include "platform/desktop/shell_plugin.h"

#include "common/os_error.h"
#include "common/process_threads.h"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace tavolin::platform {

namespace {

// The programs started to open a file or an address, reaped by one thread of
// its own so that none stays behind as a zombie. The thread ends with the
// process's others; an opener still running then is the system's to reap.
class ChildReaper {
 public:
  // The thread starts with the first pid. It needs the mutex held here, so it first looks at the
  // list after this call has let go. After `stop` no thread is started.
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    pids_.push_back(pid);
    if (!thread_.joinable() && !stopping_) {
      try {
        thread_ = std::thread([this] { serve(); });
      } catch (const std::system_error&) {
        return;  // reaped by the next thread that starts, or by the system at exit
      }
    }
    wake_.notify_one();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }

  // The thread is moved out under the lock but joined without it: `serve` needs the mutex to wake
  // and see `stopping_`, so joining while holding it would deadlock. Call `stop` first, or the
  // join waits for a loop that does not end.
  void join() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // Asks for each pid by itself rather than for whichever child ended, so exit statuses of the
      // process's other children are left to their owners. WNOHANG gives 0 while the program still
      // runs.
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) != 0;  // ended, or not ours any more
      });
      if (pids_.empty()) {
        wake_.wait(lock, [this] { return stopping_ || !pids_.empty(); });
      } else {
        // A child's end does not signal the condition, so the list is polled while it holds pids;
        // an empty list sleeps until `add` or `stop`.
        wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool stopping_ = false;
  std::thread thread_;
};

ChildReaper& child_reaper() {
  // Held by pointer and not deleted here: destroying an object whose std::thread is still joinable
  // would terminate the process.
  static auto* reaper = enrol_process_threads("opener reaper", new ChildReaper());
  return *reaper;
}

}  // namespace

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("No program to start"));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno. Success means only that the
  // program was started; its exit status is dropped by the reaper.
  if (int error = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); error != 0) {
    return std::unexpected(fmt::format("Failed to start {}: {}", argv[0], os_error_text(error)));
  }
  child_reaper().add(pid);
  return {};
}

ShellPlugin::ShellPlugin(const Json& settings, std::optional<std::vector<std::string>> external_programs,
                         std::filesystem::path executable_dir, ProgramLauncher launcher)
    : external_programs_(std::move(external_programs)),
      executable_dir_(std::move(executable_dir)),
      launcher_(std::move(launcher)) {
  // "open" set to false, or to something that is neither a boolean nor a text, leaves the pattern
  // unset, and `open` then refuses every target.
  if (settings.is_object()) {
    if (auto open = settings.find("open"); open != settings.end()) {
      if (open->is_boolean() && open->get<bool>()) open_pattern_ = std::string(kOpenPattern);
      if (open->is_string()) open_pattern_ = open->get<std::string>();
    }
  }
}

std::expected<void, std::string> ShellPlugin::open(std::string_view target) const {
  bool allowed = false;
  if (open_pattern_) {
    try {
      // This is a search, so a configured pattern matches anywhere in the target unless it has its
      // own anchors. With `kOpenPattern`, "tel:1" fails because `\w+` takes the only digit and
      // `.+` needs one more character; "tel:12" passes.
      allowed = std::regex_search(target.begin(), target.end(), std::regex(*open_pattern_));
    } catch (const std::regex_error&) {
      // A pattern that does not compile refuses the target. It is compiled at each call, so the
      // mistake shows here and not in the constructor.
      allowed = false;
    }
  }
  if (!allowed) {
    return std::unexpected(fmt::format("Not allowed to open {}: it does not match {}", target,
                                       open_pattern_.value_or("any pattern")));
  }
  return launcher_({std::string(kSystemOpener), std::string(target)});
}

std::expected<std::filesystem::path, std::string> ShellPlugin::sidecar_path(std::string_view name) const {
  const bool listed =
      external_programs_ && std::ranges::find(*external_programs_, name) != external_programs_->end();
  if (!listed) return std::unexpected(fmt::format("Program {} is not a listed sidecar", name));
  // Only the last part of the listed name is used: "bin/pay" gives "pay" in the executable's
  // directory. Whether that file exists is not checked.
  return executable_dir_ / std::filesystem::path(name).filename();
}

}  // namespace tavolin::platform
