#include "platform/file_limits.h"
#include "shell/call_client.h"
#include "shell/startup.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "call") {
    return tavolin::shell::call_running_till({args.begin() + 1, args.end()});
  }
  // Before anything opens a file: the LAN server sizes its cap from this.
  tavolin::platform::raise_open_file_limit();
  return tavolin::shell::run(args);
}
