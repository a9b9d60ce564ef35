#include "platform/os/allocator.h"
#include "platform/os/file_limits.h"
#include "shell/call_client.h"
#include "shell/startup.h"
#ifdef TAVOLIN_WINDOWED
#include "platform/desktop/gtk/gtk_shell.h"
#endif

#include <string>
#include <vector>

namespace {

// Before the till's own static objects are made, so that a stop asked for
// at any moment of the start waits for the till to take it (shell/startup.h).
__attribute__((constructor(101))) void hold_stop_signals() { tavolin::shell::hold_stop_signals(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "call") {
    // A one-off client: an interrupt ends it as any command's does.
    tavolin::shell::release_stop_signals();
    return tavolin::shell::call_running_till({args.begin() + 1, args.end()});
  }
  tavolin::platform::keep_freed_memory();
  // Before anything opens a file: the LAN server sizes its cap from this.
  tavolin::platform::raise_open_file_limit();
#ifdef TAVOLIN_WINDOWED
  return tavolin::shell::run(args, tavolin::shell::default_context_builder(),
                             tavolin::platform::open_gtk_shell);
#else
  return tavolin::shell::run(args);
#endif
}
