// What the windows of the Win32 shell share: registering their window class, and the window
// procedure that hands each message to the C++ object the window was created with (its
// `this` as the creation parameter). The object answers through its Handle(message, wparam,
// lparam) once its window handle is set; until then the default procedure does.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include "common/error.h"

namespace valdry::shell::win32 {

// Registers a window class of this program: the arrow cursor, the shell's background brush.
Result<void> RegisterWindowClass(const wchar_t* name, WNDPROC procedure, HICON icon);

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
