#include "app/choose_shell.h"

#include "applog/log.h"
#include "common/settings.h"
#include "shell/headless/headless.h"
#include "shell/qt/display_probe.h"
#include "shell/qt/qt_shell.h"

namespace valdry::app {

void PrepareShellSignals() { shell::headless::PrepareSignals(); }

Result<std::unique_ptr<shell::Application>> CreateShell(const shell::AppOptions& options) {
  if (GetSettings().headless || !shell::qt::DisplayNamed()) return shell::headless::New(options);
  if (auto probed = shell::qt::Probe(); !probed.ok()) {
    applog::Warn("desktop shell unavailable, running headless", {{"err", probed.error()}});
    return shell::headless::New(options);
  }
  return shell::qt::New(options);
}

}  // namespace valdry::app
