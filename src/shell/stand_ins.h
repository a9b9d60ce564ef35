#pragma once
// TEMPORARY: declarations of what this layer calls but colleagues own, until
// their code lands (the command dispatcher). Delete with stand_ins.cpp.
#include "platform/app.h"
#include "shell/command.h"

#include <memory>

namespace tavolin::shell {

bool dispatch_command(const std::shared_ptr<platform::AppHandle>& app, CommandCall call);

}  // namespace tavolin::shell
