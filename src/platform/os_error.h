#pragma once
// The one way an operating-system failure becomes text here: the system's
// message followed by the number, "Permission denied (os error 13)", as the
// till's interface shows registry and file failures.
#include <string>

namespace tavolin::platform {

std::string os_error_text(int errnum);

}  // namespace tavolin::platform
