// The desktop shell as the application sees it: run until quit, quit from any thread, and the
// single-instance guard. The headless shell implements it now; a windowed shell comes later.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace valdry::shell {

class Application {
 public:
  virtual ~Application() = default;
  // Runs the shell on the calling thread until Quit() (or an interrupt or termination
  // signal); returns an error only when the shell cannot run at all.
  virtual Result<void> Run() = 0;
  // Makes Run() return. Safe from any thread, also before Run() starts; returns once the
  // shell has accepted the request.
  virtual void Quit() = 0;
};

}  // namespace valdry::shell
