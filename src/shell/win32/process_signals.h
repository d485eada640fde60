// What the Windows shells share about the process: how it is asked to end (Ctrl-C in the
// console it was started from; a close request or the session's end through its hidden
// session window), the single-instance guard, the console a program of the GUI subsystem
// writes to, and the loop that runs the user-interface thread until the end.
// Windows builds only.
// Threads: AttachParentConsole and WatchConsoleSignals on the main thread before any other
// thread starts; RequestQuit from any thread; the rest on the thread that runs the shell.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "shell/quit_signals.h"
#include "shell/shell.h"
#include "shell/win32/instance_channel.h"

namespace valdry::shell::win32 {

// Started from a console (cmd, PowerShell), the program writes its lines there and takes the
// console's Ctrl-C: a program of the GUI subsystem gets no console of its own. Output already
// redirected to a file or a pipe stays where it goes; started from Explorer or at log-on there
// is no console and nothing changes.
void AttachParentConsole();

// Installs the console control handler: Ctrl-C is the interrupt signal; closing the console,
// logging off and shutting down are the termination signal.
void WatchConsoleSignals();

// Ends the shell's loop (PumpUntilQuit); with a signal, the loop's end writes its line (once).
void RequestQuit(std::optional<QuitSignal> signal);

// The messages by which Windows ends a program without a console, for the session window's
// procedure: WM_CLOSE (a close request: taskkill, a task manager's "End task") and
// WM_ENDSESSION (log-off, shut-down) are the termination signal. At the session's end the
// signal line is written at once and `on_session_end` (AppOptions) runs before the message
// returns: the process may be ended as soon as it has. Returns true when the message was one
// of them.
bool HandleEndMessage(UINT message, WPARAM wparam, const std::function<void()>& on_session_end);

// A hidden top-level window of the class `class_name` with `procedure`: the one window of a
// shell that hears the session's end and close requests (message-only windows do not).
Result<HWND> CreateSessionWindow(const wchar_t* class_name, WNDPROC procedure, void* owner);

// Runs the calling thread's messages until RequestQuit; a set `launch_event` (a later launch)
// calls `on_launch` on the way. `before_dispatch` sees each message first and returns true
// when it consumed it (keyboard navigation of the windows). Writes the signal line at the end
// when a signal asked to quit.
Result<void> PumpUntilQuit(HANDLE launch_event, const std::function<void()>& on_launch,
                           const std::function<bool(MSG&)>& before_dispatch);

struct InstanceGuard {
  // This copy now holds the guard: the launch event to watch, and the local request channel
  // answering `service` (nullptr when its pipe could not be made: the copy then runs
  // without it, after a warning).
  HANDLE launch_event = nullptr;
  std::unique_ptr<PipeListener> channel;
  // Another copy holds it and was told of this launch: its process id, which this launch
  // allowed to take the foreground before it told it (nothing when the id was not to be had).
  std::optional<DWORD> allowed_foreground;
};

// The single-instance guard: a named mutex held by the running copy, and a named auto-reset
// event that a later launch sets, or that the channel sets for a launch that asks over the
// pipe. A later launch learns the running copy's process id from the pipe and lets it take
// the foreground (AllowSetForegroundWindow) before it sets the event, so that the running
// copy may bring its window to the front. When another copy holds the guard, launch_event is
// nullptr and the caller ends with status 0. The handles are held until the process ends.
Result<InstanceGuard> TakeInstanceGuard(const std::string& instance_id, ExposedService service);

}  // namespace valdry::shell::win32
