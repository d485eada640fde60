// The desktop shell as a module of its own (libvaldry-shell-qt.so), so that the program links
// no Qt and a headless agent maps none of it: the program loads the module only when it
// chooses the desktop shell (app/desktop_module.h). The module exports one C function that
// hands over this table. Program and module come from one build; `build` tells a module of
// another build apart, since the table passes C++ types. This header carries no Qt type.
// Threads: the main thread, before any other thread starts.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace valdry::shell::qt {

struct ModuleInterface {
  const char* build;                                                  // kModuleBuild
  Result<void> (*probe)();                                            // display_probe.h
  Result<std::unique_ptr<Application>> (*create)(const AppOptions&);  // qt_shell.h
};

// Which build a module belongs to: the program version (a compile definition of both sides).
inline constexpr char kModuleBuild[] = VALDRY_SHELL_MODULE_BUILD;
inline constexpr char kModuleFile[] = "libvaldry-shell-qt.so";
inline constexpr char kModuleEntry[] = "valdry_shell_qt_module";

}  // namespace valdry::shell::qt

// The module's one export (kModuleEntry).
extern "C" const valdry::shell::qt::ModuleInterface* valdry_shell_qt_module();
