// The desktop shell as the application sees it: run until quit, quit from any thread, named
// events for the pages, and the single-instance guard taken at creation. The headless shell
// implements it for machines without a display; a windowed shell comes later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace valdry::shell {

struct AppOptions {
  std::string name;         // shown by the shell: "Valdry"
  std::string description;  // "ORVI companion service"
  std::string instance_id;  // the single-instance identifier
  // Runs in the running copy when another copy is launched.
  std::function<void()> on_second_instance;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the shell on the calling thread until Quit() or an interrupt or termination signal;
  // returns an error only when the shell cannot run at all.
  virtual Result<void> Run() = 0;
  // Makes Run() return. Safe from any thread, also before Run() starts.
  virtual void Quit() = 0;
  // Delivers the named event with its payload to every open page, objects with their members
  // in the payload's order. Safe from any thread.
  virtual void Emit(std::string_view event, const OrderedJson& payload) = 0;
};

}  // namespace valdry::shell
