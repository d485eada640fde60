#include "app/choose_shell.h"

#include <cstdlib>

#include "app/desktop_module.h"
#include "applog/log.h"
#include "common/settings.h"
#include "shell/headless/headless.h"

namespace valdry::app {
namespace {

// True when the environment names a display server (DISPLAY or WAYLAND_DISPLAY).
bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

void PrepareShellSignals() { shell::headless::PrepareSignals(); }

void PrepareTerminal() {}

Result<std::unique_ptr<shell::Application>> CreateShell(const shell::AppOptions& options) {
  if (GetSettings().headless || !DisplayNamed()) return shell::headless::New(options);
  auto module = LoadDesktopModule();
  Result<void> usable = module.ok() ? (*module)->probe() : Result<void>(module.error());
  if (!usable.ok()) {
    applog::Warn("desktop shell unavailable, running headless", {{"err", usable.error()}});
    return shell::headless::New(options);
  }
  return (*module)->create(options);
}

}  // namespace valdry::app
