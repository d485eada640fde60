// PageEvent: one event of the service for the windows (the name and payload of
// shell::Application::Emit), as the tray application's inbox hands them to the user-interface
// thread, in arrival order.
// Threads: a plain value; the inbox moves it from the emitting thread to the user-interface
// thread.
#pragma once

#include <string>

#include "common/json.h"

namespace valdry::shell::win32 {

struct PageEvent {
  std::string name;
  OrderedJson payload;
};

}  // namespace valdry::shell::win32
