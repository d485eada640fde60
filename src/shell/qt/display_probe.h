// Whether the windowed shell can start here: a display named in the environment, and the
// toolkit's platform starting on it. This header carries no Qt type, so that start-up can
// choose a shell without including the toolkit.
// Threads: the main thread, before any other thread starts.
#pragma once

#include "common/error.h"

namespace valdry::shell::qt {

// True when the environment names a display server (DISPLAY or WAYLAND_DISPLAY).
bool DisplayNamed();

// Starts the toolkit's platform once in a child process and reports whether it could: a
// platform that cannot start ends the process inside the toolkit, so the real start must only
// be tried once it is known to work. The error carries the toolkit's first complaint.
Result<void> Probe();

}  // namespace valdry::shell::qt
