#include <windows.h>

#include <functional>
#include <string>

#include "shell/headless/headless.h"
#include "shell/win32/process_signals.h"

namespace valdry::shell::headless {
namespace {

// No windows to show, but one hidden window: a program of the GUI subsystem without a console
// hears a close request and the session's end only through a top-level window. Its owner is
// the AppOptions' on_session_end.
LRESULT CALLBACK SessionWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  const auto* on_session_end =
      reinterpret_cast<const std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  static const std::function<void()> kNothing;
  if (win32::HandleEndMessage(message, wparam, on_session_end ? *on_session_end : kNothing)) {
    return message == WM_QUERYENDSESSION ? TRUE : 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class HeadlessApp : public Application {
 public:
  HeadlessApp(HANDLE launch_event, std::function<void()> on_second_instance,
              std::function<void()> on_session_end)
      : launch_event_(launch_event),
        on_second_instance_(std::move(on_second_instance)),
        on_session_end_(std::move(on_session_end)) {}

  // Runs until a quit request; a later launch (the guard's event) is answered on the way, on
  // this same thread. A request made before Run() starts ends it at once.
  // Without a window station to make windows in (wine without a display), it runs without the
  // window: the console's signals and Quit() still end it.
  Result<void> Run() override {
    (void)win32::CreateSessionWindow(L"ValdryHeadless", SessionWindowProcedure, &on_session_end_);
    return win32::PumpUntilQuit(launch_event_, on_second_instance_, nullptr);
  }

  void Quit() override { win32::RequestQuit(std::nullopt); }

  void Emit(std::string_view /*event*/, const OrderedJson& /*payload*/) override {}
  void SetTrayLabels(std::string /*status_item*/, std::string /*code_item*/) override {}

 private:
  HANDLE launch_event_;  // held until the process ends, like the guard
  std::function<void()> on_second_instance_;
  std::function<void()> on_session_end_;  // the session window's, for the life of the app
};

}  // namespace

void PrepareSignals() { win32::WatchConsoleSignals(); }

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  auto launch_event = win32::TakeInstanceGuard(options.instance_id);
  if (!launch_event.ok()) return launch_event.error();
  if (*launch_event == nullptr) return std::unique_ptr<Application>();
  return std::unique_ptr<Application>(std::make_unique<HeadlessApp>(
      *launch_event, options.on_second_instance, options.on_session_end));
}

}  // namespace valdry::shell::headless
