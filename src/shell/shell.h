// The desktop shell as the application sees it: run until quit, quit from any thread, named
// events for the pages (page_contract.h names them), the tray menu's two information items,
// and the single-instance guard taken at creation. The windows are the shell's own: it opens
// the logs window itself, from its tray menu or when a page asks. Three implementations:
// shell/qt (Linux: tray icon and web-view windows showing the page), shell/win32 (Windows: tray
// icon and windows drawn natively from shell/views, answering the same service calls and
// events as the page) and shell/headless (no display: no windows, same run/quit contract). A
// web-view host of the page on Windows would be a fourth beside them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace valdry::shell {

// The service's methods that a page may call (GetState, GetLogs; page_contract.h has the
// whole list). Each answers with JSON; each is called on the shell's user-interface thread or
// on a thread of the local request channel (channel_server.h), and must not block long.
struct ExposedService {
  std::function<OrderedJson()> get_state;
  std::function<OrderedJson()> get_logs;
};

struct AppOptions {
  std::string name;         // shown by the shell: "Valdry"
  std::string description;  // "ORVI companion service"
  std::string instance_id;  // the single-instance identifier
  // Runs in the running copy when another copy is launched.
  // The windowed shell then shows and focuses its main window.
  std::function<void()> on_second_instance;
  // Windows: runs on the user-interface thread when the session ends (log-off, shut-down),
  // after the termination signal's line and before the shell answers the end, since the
  // process may be ended as soon as it has answered: what has to happen before the process
  // ends happens in here. The other shells never call it.
  std::function<void()> on_session_end;
  ExposedService service;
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
  // Returns without waiting for delivery.
  virtual void Emit(std::string_view event, const OrderedJson& payload) = 0;
  // Rewrites the tray menu's status item and code item. Safe from any thread, also before
  // Run(); the menu shows the latest labels.
  virtual void SetTrayLabels(std::string status_item, std::string code_item) = 0;
};

}  // namespace valdry::shell
