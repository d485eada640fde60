#include <windows.h>

#include <atomic>
#include <thread>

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
      : stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    listener_ = std::thread([this, launch_event, on = std::move(on_second_instance)] {
      const HANDLE events[] = {launch_event, stop_event_};
      while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (on) on();
      }
    });
  }

  // The program never gets here (it ends with _Exit); a test that creates a shell does.
  ~HeadlessApp() override {
    SetEvent(stop_event_);
    listener_.join();
    CloseHandle(stop_event_);
  }

  Result<void> Run() override {
    if (WaitForSingleObject(quit_event, INFINITE) != WAIT_OBJECT_0) {
      return Error("wait for quit: Windows error " + std::to_string(GetLastError()));
    }
    if (signal_received.load()) WriteSignalLine(received_signal.load());
    return Ok();
  }

  void Quit() override { SetEvent(quit_event); }

  void Emit(std::string_view /*event*/, const OrderedJson& /*payload*/) override {}
  void SetTrayLabels(std::string /*status_item*/, std::string /*code_item*/) override {}

 private:
  HANDLE stop_event_;
  std::thread listener_;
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
