#pragma once
// `tavolin-epos call CMD [JSON-ARGS]`: one command call to the running till
// over its command bridge, for scripts and tests.
#include <string>
#include <vector>

namespace tavolin::shell {

// `args` are what follows "call". Prints an ok value as compact JSON and a
// newline on standard output (raw bytes as they are) and returns 0; prints
// an error text on standard error and returns 1; 2 for a usage error.
int call_running_till(const std::vector<std::string>& args);

}  // namespace tavolin::shell
