// What the windows of the Windows shells share (the tray application's windows and the hidden
// session windows of both shells): registering their window class, and the window procedure
// that hands each message to the C++ object the window was created with (its `this` as the
// creation parameter). The object answers through its Handle(message, wparam, lparam) once
// its Ready(); until then the default procedure does. Built into the shell library, so that
// the headless shell's session window uses it too.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include "common/error.h"

namespace valdry::shell::win32 {

// Registers a window class of this program: the arrow cursor, the shell's background brush.
Result<void> RegisterWindowClass(const wchar_t* name, WNDPROC procedure, HICON icon);

// The brush of a window class's background: the colour the window shows before it paints.
HBRUSH WindowBackgroundBrush();

template <typename Window>
LRESULT CALLBACK ForwardToObject(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || !self->Ready()) return DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

}  // namespace valdry::shell::win32
