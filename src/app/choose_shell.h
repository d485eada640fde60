// Chooses the desktop shell for this process: the windowed one when a display is named and
// VALDRY_HEADLESS is not "1", the headless one otherwise, and the headless one after one WARN
// line when the desktop shell's module cannot be loaded or its toolkit cannot start on the
// display.
// Threads: the main thread, before any other thread starts.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::app {

// Blocks the interrupt and termination signals for every thread, so that the shell's run
// receives them. First thing in main.
void PrepareShellSignals();

// For a command of the terminal instead of the agent: on Windows, the console it was started
// from, written to in UTF-8.
void PrepareTerminal();

// Creates the chosen shell with its single-instance guard; nullptr when another copy holds
// the guard (this launch was handed to it).
Result<std::unique_ptr<shell::Application>> CreateShell(const shell::AppOptions& options);

}  // namespace valdry::app
