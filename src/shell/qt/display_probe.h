// Whether the windowed shell can start here: the toolkit's platform starting on the display
// that the environment names. This header carries no Qt type.
// Threads: the main thread, before any other thread starts.
#pragma once

#include "common/error.h"

namespace valdry::shell::qt {

// Starts the toolkit's platform once in a child process and reports whether it could: a
// platform that cannot start ends the process inside the toolkit, so the real start must only
// be tried once it is known to work. The error carries the toolkit's first complaint.
Result<void> Probe();

}  // namespace valdry::shell::qt
