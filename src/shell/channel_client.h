// A terminal command's end of the local request channel (channel_protocol.h): the connection
// to the running copy of this user, named by the instance identifier.
// Threads: any.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "shell/channel_server.h"

namespace valdry::shell::channel {

// The kind of the error when no copy of this user runs.
inline constexpr char kErrNotRunning[] = "not running";

// Connects to the running copy; the error kErrNotRunning when there is none.
Result<std::unique_ptr<Connection>> ConnectToRunningCopy(const std::string& instance_id);

}  // namespace valdry::shell::channel
