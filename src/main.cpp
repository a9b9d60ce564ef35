#include "platform/os/allocator.h"
#include "platform/os/file_limits.h"
#include "shell/call_client.h"
#include "shell/startup.h"
#ifdef TAVOLIN_WINDOWED
#include "platform/desktop/gtk/gtk_shell.h"
#endif

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "call") {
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
