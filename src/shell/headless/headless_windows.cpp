#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/win_text_windows.h"
#include "shell/headless/headless.h"
#include "shell/quit_signals.h"

namespace valdry::shell::headless {
namespace {

HANDLE quit_event = nullptr;
// Set by the console handler before it sets quit_event, so Run() sees it once woken.
std::atomic<bool> signal_received{false};
std::atomic<QuitSignal> received_signal{QuitSignal::kInterrupt};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  received_signal = type == CTRL_C_EVENT ? QuitSignal::kInterrupt : QuitSignal::kTermination;
  signal_received = true;
  SetEvent(quit_event);
  return TRUE;
}

class HeadlessApp : public Application {
 public:
  HeadlessApp(HANDLE launch_event, std::function<void()> on_second_instance)
      : launch_event_(launch_event), on_second_instance_(std::move(on_second_instance)) {}

  // Waits for the quit event; a later launch (the guard's auto-reset event) is answered on the
  // way, on this same thread. One set before Run() starts waits for it.
  Result<void> Run() override {
    const HANDLE events[] = {quit_event, launch_event_};
    for (;;) {
      const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) break;
      if (woken != WAIT_OBJECT_0 + 1) {
        return Error("wait for quit: Windows error " + std::to_string(GetLastError()));
      }
      if (on_second_instance_) on_second_instance_();
    }
    if (signal_received.load()) WriteSignalLine(received_signal.load());
    return Ok();
  }

  void Quit() override { SetEvent(quit_event); }

  void Emit(std::string_view /*event*/, const OrderedJson& /*payload*/) override {}
  void SetTrayLabels(std::string /*status_item*/, std::string /*code_item*/) override {}

 private:
  HANDLE launch_event_;  // held until the process ends, like the guard
  std::function<void()> on_second_instance_;
};

}  // namespace

void PrepareSignals() {
  quit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  const std::wstring id = win::Widen(options.instance_id);
  HANDLE guard = CreateMutexW(nullptr, TRUE, (L"Local\\" + id + L".guard").c_str());
  const bool held_elsewhere = GetLastError() == ERROR_ALREADY_EXISTS;
  HANDLE launch_event = CreateEventW(nullptr, FALSE, FALSE, (L"Local\\" + id + L".launch").c_str());
  if (guard == nullptr || launch_event == nullptr) {
    return Error("single-instance guard: Windows error " + std::to_string(GetLastError()));
  }
  if (held_elsewhere) {
    SetEvent(launch_event);
    return std::unique_ptr<Application>();
  }
  return std::unique_ptr<Application>(
      std::make_unique<HeadlessApp>(launch_event, options.on_second_instance));
}

}  // namespace valdry::shell::headless
