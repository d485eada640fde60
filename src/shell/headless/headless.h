// The headless shell, chosen when there is no display (or VALDRY_HEADLESS=1): no windows and
// no tray, events go nowhere, but the same run/quit contract as the windowed shell: an
// interrupt or termination signal writes "Received signal: <name>. Quitting..." as a key=value
// line to standard error and ends Run() (on Windows also a close request and the session's end,
// as the termination signal, through a hidden window: shell/win32/process_signals.h). The
// single-instance guard is named by the instance identifier (a local socket on Linux, a named
// mutex and event on Windows); a second launch notifies the running copy and ends.
// Threads: Run() on the main thread; Quit() and Emit() from any thread; the second-instance
// callback on the thread that runs Run() (its loop watches the guard: the socket on Linux, the
// launch event on Windows).
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::shell::headless {

// Blocks the interrupt and termination signals in the calling thread and every thread it
// starts later, so that Run() receives them. Call first thing in main, before any thread.
void PrepareSignals();

// Creates the shell and takes the single-instance guard. When another copy holds the guard,
// this launch is handed to it and the result holds nullptr: the caller then ends with status 0.
Result<std::unique_ptr<Application>> New(const AppOptions& options);

}  // namespace valdry::shell::headless
