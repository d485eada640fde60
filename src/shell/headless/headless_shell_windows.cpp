#include <windows.h>

#include <functional>
#include <string>

#include "shell/headless/headless.h"
#include "shell/win32/process_signals.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::headless {
namespace {

// No windows to show, but one hidden window: a program of the GUI subsystem without a console
// hears a close request and the session's end only through a top-level window.
class SessionWindow {
 public:
  explicit SessionWindow(std::function<void()> on_session_end)
      : on_session_end_(std::move(on_session_end)) {}

  void Create() {
    auto created =
        win32::CreateSessionWindow(L"ValdryHeadless", win32::ForwardToObject<SessionWindow>, this);
    if (created.ok()) window_ = *created;
  }

 private:
  friend LRESULT CALLBACK win32::ForwardToObject<SessionWindow>(HWND, UINT, WPARAM, LPARAM);
  bool Ready() const { return window_ != nullptr; }
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (win32::HandleEndMessage(message, wparam, on_session_end_)) {
      return message == WM_QUERYENDSESSION ? TRUE : 0;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  const std::function<void()> on_session_end_;
  HWND window_ = nullptr;
};

class HeadlessApp : public Application {
 public:
  HeadlessApp(win32::InstanceGuard guard, std::function<void()> on_second_instance,
              std::function<void()> on_session_end)
      : guard_(std::move(guard)),
        on_second_instance_(std::move(on_second_instance)),
        session_window_(std::move(on_session_end)) {}

  // Runs until a quit request; a later launch (the guard's event) is answered on the way, on
  // this same thread. A request made before Run() starts ends it at once.
  // Without a window station to make windows in (wine without a display), it runs without the
  // window: the console's signals and Quit() still end it.
  Result<void> Run() override {
    session_window_.Create();
    return win32::PumpUntilQuit(guard_.launch_event, on_second_instance_, nullptr);
  }

  void Quit() override { win32::RequestQuit(std::nullopt); }

  // No pages, but the local request channel's followers (`valdry logs -f`).
  void Emit(std::string_view event, const OrderedJson& payload) override {
    if (guard_.channel) guard_.channel->Channel().Publish(event, payload);
  }
  void SetTrayLabels(std::string /*status_item*/, std::string /*code_item*/) override {}

 private:
  win32::InstanceGuard guard_;  // held until the process ends
  std::function<void()> on_second_instance_;
  SessionWindow session_window_;  // for the life of the app
};

}  // namespace

void PrepareSignals() { win32::WatchConsoleSignals(); }

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  auto guard = win32::TakeInstanceGuard(options.instance_id, options.service);
  if (!guard.ok()) return guard.error();
  if (guard->launch_event == nullptr) return std::unique_ptr<Application>();
  return std::unique_ptr<Application>(std::make_unique<HeadlessApp>(
      std::move(*guard), options.on_second_instance, options.on_session_end));
}

}  // namespace valdry::shell::headless
