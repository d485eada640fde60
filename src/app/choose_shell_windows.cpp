#include "app/choose_shell.h"
#include "applog/log.h"
#include "common/settings.h"
#include "shell/headless/headless.h"
#include "shell/win32/process_signals.h"
#include "shell/win32/win32_shell.h"

namespace valdry::app {
// The program is of the GUI subsystem: started from a console it writes its lines there.
void PrepareShellSignals() {
  shell::win32::AttachParentConsole();
  shell::headless::PrepareSignals();
}

void PrepareTerminal() {
  shell::win32::AttachParentConsole();
  SetConsoleOutputCP(CP_UTF8);
}

// The tray application, unless VALDRY_HEADLESS=1 asks for the headless shell or the session
// has no desktop to show windows on (a service's session).
Result<std::unique_ptr<shell::Application>> CreateShell(const shell::AppOptions& options) {
  if (GetSettings().headless) return shell::headless::New(options);
  auto windowed = shell::win32::New(options);
  if (windowed.ok()) return windowed;
  applog::Warn("desktop shell unavailable, running headless", {{"err", windowed.error()}});
  return shell::headless::New(options);
}

}  // namespace valdry::app
