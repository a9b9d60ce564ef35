#include "shell/call_client.h"
#include "shell/startup.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Standard output belongs to `call`'s answers; the log goes to standard error.
void init_logging() {
  auto logger = spdlog::stderr_color_mt("tavolin");
  spdlog::set_default_logger(logger);
  const char* level = std::getenv("TAVOLIN_LOG");
  auto parsed = level ? spdlog::level::from_str(level) : spdlog::level::info;
  // from_str answers "off" for a word it does not know; keep the default then.
  if (parsed == spdlog::level::off && std::string_view(level) != "off") parsed = spdlog::level::info;
  spdlog::set_level(parsed);
}

}  // namespace

int main(int argc, char** argv) {
  init_logging();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "call") {
    return tavolin::shell::call_running_till({args.begin() + 1, args.end()});
  }
  return tavolin::shell::run(args);
}
