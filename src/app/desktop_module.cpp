/*
 * Finds the desktop shell's shared library beside the program, loads it into the process and hands
 * out the table its entry function returns. LoadDesktopModule takes the path from FindModule and
 * lets the table out only after the build texts match; a failed step ends the call with an Error.
 */
#include "app/desktop_module.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "updater/executable.h"

namespace valdry::app {
namespace fs = std::filesystem;
namespace {

// The installed place first: a stray module beside an installed program is not preferred.
Result<fs::path> FindModule() {
  auto program = updater::ExecutablePath();
  if (!program.ok()) return Error::Wrap("find the program's folder", program.error());
  const fs::path folder = program->parent_path();
  const fs::path installed = folder / VALDRY_SHELL_MODULE_DIR / shell::qt::kModuleFile;
  std::error_code ec;
  for (const fs::path& place : {installed, folder / shell::qt::kModuleFile}) {
    // With `ec`, a place that cannot be examined counts as absent instead of throwing.
    if (fs::exists(place, ec)) return place.lexically_normal();
  }
  return Error("no " + std::string(shell::qt::kModuleFile) + " in " +
               installed.parent_path().lexically_normal().string());
}

}  // namespace

Result<const shell::qt::ModuleInterface*> LoadDesktopModule() {
  auto path = FindModule();
  if (!path.ok()) return path.error();
  // RTLD_NOW makes an unresolved function fail here, with a reason from dlerror, not at its first
  // call later.
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Error("load " + path->string() + ": " + dlerror());
  using Entry = const shell::qt::ModuleInterface* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, shell::qt::kModuleEntry));
  if (entry == nullptr) {
    return Error("load " + path->string() + ": no " + shell::qt::kModuleEntry);
  }
  const shell::qt::ModuleInterface* interface = entry();
  // The two texts live in different binaries, so their characters are compared, not their
  // addresses.
  if (std::strcmp(interface->build, shell::qt::kModuleBuild) != 0) {
    return Error("load " + path->string() + ": a module of version " + interface->build +
                 ", the program is " + shell::qt::kModuleBuild);
  }
  return interface;
}

}  // namespace valdry::app
