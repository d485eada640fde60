/*
 * Registers window classes that share one arrow cursor and one background brush.
 */
#include "shell/win32/window_class.h"

#include "common/win_text_windows.h"

namespace valdry::shell::win32 {

// Made at the first call and shared by the classes registered here, so callers must not delete it.
HBRUSH WindowBackgroundBrush() {
  // The colour the windows show before their first paint, as on Linux.
  static HBRUSH brush = CreateSolidBrush(RGB(0x14, 0x16, 0x1c));
  return brush;
}

Result<void> RegisterWindowClass(const wchar_t* name, WNDPROC procedure, HICON icon) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon = icon;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = WindowBackgroundBrush();
  window_class.lpszClassName = name;
  // A name already registered counts as success; the class then keeps its first procedure and
  // icon.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error("register the window class " + win::Narrow(name) + ": " +
                 win::ErrorText(GetLastError()));
  }
  return Ok();
}

}  // namespace valdry::shell::win32
