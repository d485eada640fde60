// The desktop shell's table (shell/qt/module.h). Built as a module (VALDRY_SHELL_MODULE), it is
// found and loaded here: in an installed program from its private library folder
// (VALDRY_SHELL_MODULE_DIR, relative to the program's folder), in a build tree from beside the
// executable; loaded once, never unloaded (desktop_module.cpp). Linked into the program, the
// table is the program's own (desktop_linked.cpp).
// Threads: the main thread, before any other thread starts.
#pragma once

#include "common/error.h"
#include "shell/qt/module.h"

namespace valdry::app {

// The module's table; the error names the file and why it could not be used (missing, the
// loader's reason, another build).
Result<const shell::qt::ModuleInterface*> LoadDesktopModule();

}  // namespace valdry::app
