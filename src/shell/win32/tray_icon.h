// The tray icon and its menu (shell/views/tray_menu.h): the icon in the taskbar's
// notification area with the program's icon, added again when the taskbar restarts and
// removed on every way out; the menu built from the latest labels each time it opens, at the
// cursor, closing on a click elsewhere.
// Threads: the user-interface thread only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "shell/views/tray_menu.h"

namespace valdry::shell::win32 {

class TrayIcon {
 public:
  // The icon's clicks reach `owner` as `callback_message` (the mouse message in the low word
  // of lParam).
  TrayIcon(HWND owner, UINT callback_message, HICON icon);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Adds the icon; again after the taskbar restarted (its "TaskbarCreated" message).
  void Add();
  void Remove();

  // The two information items; the next opening of the menu shows them.
  void SetLabels(std::string status_item, std::string code_item);
  // Opens the menu at the cursor and returns the item chosen, if any.
  std::optional<views::TrayMenuItem> OpenMenu();
  // The owner's WM_ENTERIDLE while the menu shows: reports where its items are, once per
  // opening (test builds).
  void OnMenuIdle();

  // The icon's rectangle on the screen; where the system cannot tell, the cursor's position as
  // a 1×1 rectangle.
  RECT Anchor() const;

 private:
  void ReportMenu(bool visible) const;

  HWND owner_;
  UINT callback_message_;
  HICON icon_;
  bool added_ = false;
  bool warned_ = false;  // that the icon could not be added, once
  std::string status_item_;
  std::string code_item_;
  HMENU open_menu_ = nullptr;  // while OpenMenu runs
  bool open_menu_reported_ = false;
};

}  // namespace valdry::shell::win32
