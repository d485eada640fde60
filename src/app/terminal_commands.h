// The commands of the command line (command_line.h) other than running the agent: `status`
// and `logs` ask the running agent of this user over the local request channel
// (shell/channel_client.h); `--version` and `--help` answer by themselves. They print to
// standard output, errors to standard error, and never start an agent.
// Threads: the main thread.
#pragma once

#include <string>

#include "app/command_line.h"

namespace valdry::app {

// Runs `line` (any kind but kRunAgent) against the agent named by `instance_id`; returns the
// exit status.
int RunTerminalCommand(const CommandLine& line, const std::string& instance_id);

}  // namespace valdry::app
