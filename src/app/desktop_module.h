// Finds and loads the desktop shell's module (shell/qt/module.h): in an installed program from
// its private library folder (VALDRY_SHELL_MODULE_DIR, relative to the program's folder), in a
// build tree from beside the executable. Loaded once, never unloaded.
// Threads: the main thread, before any other thread starts.
#pragma once

#include "common/error.h"
#include "shell/qt/module.h"

namespace valdry::app {

// True when the environment names a display server (DISPLAY or WAYLAND_DISPLAY).
bool DisplayNamed();

// The module's table; the error names the file and why it could not be used (missing, the
// loader's reason, another build).
Result<const shell::qt::ModuleInterface*> LoadDesktopModule();

}  // namespace valdry::app
