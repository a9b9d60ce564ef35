#pragma once
// The one handler of every command the page calls.
#include "platform/desktop/app.h"
#include "platform/desktop/command.h"

#include <memory>

namespace tavolin::shell {

// Answers `call` when its name is one of the system's commands (exact bytes,
// no case folding) and returns true; otherwise returns false without replying,
// and the bridge answers "Command {name} not found". The synchronous commands
// run here, on the window thread, and have replied before this returns; the
// others are started on the run time and reply from there, so the window
// thread never waits on them. Every call that returns true is replied to
// exactly once, also when its arguments are refused.
bool dispatch_command(const std::shared_ptr<platform::AppHandle>& app, platform::CommandCall call);

}  // namespace tavolin::shell
