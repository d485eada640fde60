// The windowed shell on Qt 6 Widgets + WebEngine: the tray icon with its menu, the main window
// that pops up from the icon, the logs window, and the page in both (page_host.h). This header
// carries no Qt type, so that start-up can choose a shell without including the toolkit.
// Threads: Probe() and New() on the main thread before any other thread starts; the
// application's methods as shell.h says.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::shell::qt {

// True when the environment names a display server (DISPLAY or WAYLAND_DISPLAY).
bool DisplayNamed();

// Starts the toolkit's platform once in a child process and reports whether it could: a
// platform that cannot start ends the process inside the toolkit, so the real start must only
// be tried once it is known to work. The error carries the toolkit's first complaint.
Result<void> Probe();

// Takes the single-instance guard, then creates the application, the tray icon with its menu
// and the hidden main window. When another copy holds the guard, this launch is handed to it
// and the result holds nullptr: the caller then ends with status 0.
Result<std::unique_ptr<Application>> New(const AppOptions& options);

}  // namespace valdry::shell::qt
