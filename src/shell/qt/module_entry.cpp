/*
 * Exports the module's table of build string, probe and factory as a constant that callers must
 * not free.
 */
#include "shell/qt/display_probe.h"
#include "shell/qt/module.h"
#include "shell/qt/qt_shell.h"

extern "C" __attribute__((visibility("default"))) const valdry::shell::qt::ModuleInterface*
valdry_shell_qt_module() {
  static constexpr valdry::shell::qt::ModuleInterface kInterface{
      valdry::shell::qt::kModuleBuild, &valdry::shell::qt::Probe, &valdry::shell::qt::New};
  return &kInterface;
}
