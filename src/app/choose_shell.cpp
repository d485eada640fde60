#include "app/choose_shell.h"

#include "app/desktop_module.h"
#include "applog/log.h"
#include "common/settings.h"
#include "shell/headless/headless.h"

namespace valdry::app {

void PrepareShellSignals() { shell::headless::PrepareSignals(); }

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
