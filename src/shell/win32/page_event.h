// What the windows share with the page: PageEvent, one event of the service for the windows
// (the name and payload of shell::Application::Emit), as the tray application's inbox hands
// them to the user-interface thread, in arrival order; and PageCall, how a window calls a
// method of the page contract by its name, as the page does.
// Threads: a plain value; the inbox moves it from the emitting thread to the user-interface
// thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace valdry::shell::win32 {

struct PageEvent {
  std::string name;
  OrderedJson payload;
};

// Calls a method of shell/page_contract.h (page_method::kGetState, ...): its answer, or the
// error "unknown method <name>". The windows reach the service only this way, so that they
// call exactly what the page may call.
using PageCall = std::function<Result<OrderedJson>(std::string_view method)>;

}  // namespace valdry::shell::win32
