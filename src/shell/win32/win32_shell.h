// The Windows tray application: a shell::Application of plain Win32 with the tray icon and its
// menu (tray_icon.h), the main window (main_window.h) and the logs window (logs_window.h),
// drawn natively from the portable view models of shell/views; no web engine. Its
// user-interface thread is the one that calls Run(); Emit() and SetTrayLabels() from other
// threads are handed to it through the session window's message queue, latest labels winning.
// The process ends on "Quit", on Ctrl-C in the console it was started from, on a close request
// and at the session's end (process_signals.h).
// Threads: New() and Run() on the main thread; Quit(), Emit(), SetTrayLabels() from any.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::shell::win32 {

// Creates the windows (hidden) and takes the single-instance guard, then adds the tray icon.
// When another copy holds the guard, this launch is handed to it and the result holds nullptr.
// An error when the session has no desktop to show windows on.
Result<std::unique_ptr<Application>> New(const AppOptions& options);

}  // namespace valdry::shell::win32
