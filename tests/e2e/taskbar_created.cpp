// Test-only: tells every top-level window that the taskbar was created, the message the
// Windows shell broadcasts when its taskbar (re)starts, so that a black-box test can check that
// a tray program puts its icon back. Under wine nothing sends it: wine's explorer keeps the
// icons across a restart of the X tray host by itself. Exits 0 once the message is posted.
#include <windows.h>

int main() {
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbar_created == 0) {
    return 1;
  }
  return PostMessageW(HWND_BROADCAST, taskbar_created, 0, 0) ? 0 : 1;
}
