// The windowed shell on Qt 6 Widgets + WebEngine: the application that ties together the tray
// icon with its menu (tray.h), the page windows (page_windows.h), the quit signals and the
// single-instance guard, all on one event loop. This header carries no Qt type, so that
// start-up can choose a shell without including the toolkit; display_probe.h tells whether
// this shell can start.
// Threads: New() on the main thread before any other thread starts; Run() on that thread,
// which becomes the user-interface thread; the other methods as shell.h says.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::shell::qt {

// Takes the single-instance guard, then creates the application, the tray icon with its menu
// and the hidden main window. When another copy holds the guard, this launch is handed to it
// and the result holds nullptr: the caller then ends with status 0.
Result<std::unique_ptr<Application>> New(const AppOptions& options);

}  // namespace valdry::shell::qt
