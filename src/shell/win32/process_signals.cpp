/*
 * Runs the application's message loop and gathers the ways to end it into one event. Console
 * signals, WM_CLOSE, the end of the session and WM_QUIT all go through RequestQuit, which sets the
 * event that PumpUntilQuit waits for. WatchConsoleSignals creates that event, so it has to run
 * before the others. TakeInstanceGuard supplies the second event of the loop, which a later copy
 * of the program sets to announce its launch.
 */
#include "shell/win32/process_signals.h"

#include <atomic>
#include <cstdio>

#include "applog/log.h"
#include "common/win_text_windows.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {
namespace {

// Set once, before any thread starts (WatchConsoleSignals); manual reset.
HANDLE quit_event = nullptr;
// The signal to report, if any, and whether its line was written already.
std::atomic<bool> signal_received{false};
std::atomic<QuitSignal> received_signal{QuitSignal::kInterrupt};
std::atomic<bool> signal_line_written{false};

// Called both at the end of the session and after the loop; the exchange lets only the first call
// with a signal write the line.
void WriteSignalLineOnce() {
  if (!signal_received.load()) return;
  if (signal_line_written.exchange(true)) return;
  WriteSignalLine(received_signal.load());
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  // Windows calls this on a thread of its own, which is why the shared state is atomic. Ctrl+C
  // counts as an interrupt, every other console event as a termination.
  RequestQuit(type == CTRL_C_EVENT ? QuitSignal::kInterrupt : QuitSignal::kTermination);
  return TRUE;
}

bool Usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

std::string WindowsError(const char* what) {
  // Read first, since building the text could change the thread's last error.
  const DWORD code = GetLastError();
  return std::string(what) + ": " + win::ErrorText(code) + " (Windows error " +
         std::to_string(code) + ")";
}

}  // namespace

void AttachParentConsole() {
  // Asked before attaching, so that output already redirected to a file or pipe stays there and
  // only missing streams go to the console.
  const bool had_output = Usable(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool had_errors = Usable(GetStdHandle(STD_ERROR_HANDLE));
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!had_output) (void)std::freopen("CONOUT$", "w", stdout);
  if (!had_errors) (void)std::freopen("CONOUT$", "w", stderr);
}

void WatchConsoleSignals() {
  quit_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

// Without a signal the loop ends but no signal line is written. Once a signal is recorded, later
// ones do not replace it.
void RequestQuit(std::optional<QuitSignal> signal) {
  if (signal && !signal_received.load()) {
    received_signal = *signal;
    signal_received = true;  // before the event, so that the woken loop sees it
  }
  SetEvent(quit_event);
}

bool HandleEndMessage(UINT message, WPARAM wparam, const std::function<void()>& on_session_end) {
  switch (message) {
    case WM_CLOSE:
      RequestQuit(QuitSignal::kTermination);
      return true;
    case WM_QUERYENDSESSION:
      // Agrees but stops nothing yet, because another program may still refuse; WM_ENDSESSION then
      // arrives with a wparam of zero.
      return true;
    case WM_ENDSESSION:
      if (wparam) {
        RequestQuit(QuitSignal::kTermination);
        // Windows may end the process once this message is answered, so the line and the callback
        // cannot wait for the loop to finish.
        WriteSignalLineOnce();
        if (on_session_end) on_session_end();
      }
      return true;
    default:
      return false;
  }
}

Result<HWND> CreateSessionWindow(const wchar_t* class_name, WNDPROC procedure, void* owner) {
  if (auto registered = RegisterWindowClass(class_name, procedure, nullptr); !registered.ok()) {
    return Error::Wrap("session window", registered.error());
  }
  // A hidden top-level window, not a message-only one, which would not receive the session-end
  // broadcasts.
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, class_name, L"Valdry", WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), owner);
  if (window == nullptr) return Error(WindowsError("create the session window"));
  return window;
}

Result<void> PumpUntilQuit(HANDLE launch_event, const std::function<void()>& on_launch,
                           const std::function<bool(MSG&)>& before_dispatch) {
  // The lowest signalled index is reported, so quitting wins over a launch.
  const HANDLE handles[] = {quit_event, launch_event};
  for (;;) {
    // MWMO_INPUTAVAILABLE also wakes for messages that were seen earlier but left in the queue;
    // without it they could wait for new input.
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) break;
    if (woken == WAIT_OBJECT_0 + 1) {
      if (on_launch) on_launch();
      continue;
    }
    if (woken != WAIT_OBJECT_0 + 2) return Error(WindowsError("wait for messages"));
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // PeekMessageW has removed WM_QUIT, so it is turned into the event and the next wait ends
        // the loop.
        RequestQuit(std::nullopt);
        break;
      }
      // True means the callback consumed the message, which is then neither translated nor
      // dispatched.
      if (before_dispatch && before_dispatch(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  WriteSignalLineOnce();
  return Ok();
}

Result<InstanceGuard> TakeInstanceGuard(const std::string& instance_id, ExposedService service) {
  const std::wstring id = win::Widen(instance_id);
  HANDLE guard = CreateMutexW(nullptr, TRUE, (L"Local\\" + id + L".guard").c_str());
  // Read before CreateEventW, which sets the last error itself.
  const bool held_elsewhere = GetLastError() == ERROR_ALREADY_EXISTS;
  HANDLE launch_event = CreateEventW(nullptr, FALSE, FALSE, (L"Local\\" + id + L".launch").c_str());
  if (guard == nullptr || launch_event == nullptr) {
    return Error(WindowsError("single-instance guard"));
  }
  InstanceGuard taken;
  if (held_elsewhere) {
    if (auto running = RunningCopyProcess(instance_id); running.ok()) {
      // Granted before the event is set, so that the running copy may already take the foreground
      // when it wakes.
      AllowSetForegroundWindow(*running);
      taken.allowed_foreground = *running;
    }
    SetEvent(launch_event);
    CloseHandle(guard);
    CloseHandle(launch_event);
    return taken;
  }
  // The mutex handle stays open on this path, so its name exists until the process ends and later
  // copies find it.
  taken.launch_event = launch_event;
  auto listener = PipeListener::Start(instance_id, std::move(service),
                                      [launch_event] { SetEvent(launch_event); });
  if (listener.ok()) {
    taken.channel = std::move(*listener);
  } else {
    // Not fatal: later copies can still announce themselves through the named event.
    applog::Warn("local request channel unavailable", {{"err", listener.error()}});
  }
  return taken;
}

}  // namespace valdry::shell::win32
