// LoadDesktopModule of a program that carries the desktop shell inside (VALDRY_SHELL_MODULE
// off): the table that module_entry.cpp defines in the program itself.
#include "app/desktop_module.h"

namespace valdry::app {

Result<const shell::qt::ModuleInterface*> LoadDesktopModule() { return valdry_shell_qt_module(); }

}  // namespace valdry::app
