#include "app/choose_shell.h"

#include "shell/headless/headless.h"

namespace valdry::app {

// The Windows program has no windowed shell yet (it needs Qt for MSVC and WebView2): it runs
// headless, with the console signals and the single-instance guard of the headless shell.
void PrepareShellSignals() { shell::headless::PrepareSignals(); }

Result<std::unique_ptr<shell::Application>> CreateShell(const shell::AppOptions& options) {
  return shell::headless::New(options);
}

}  // namespace valdry::app
