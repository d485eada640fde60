/*
 * Keeps one icon in the notification area and runs its popup menu. The menu is built anew from
 * views::kTrayMenu at each opening, the item at index i carrying command i + 1, and the command
 * chosen is turned back into its item once the menu has closed. TrackPopupMenuEx runs a message
 * loop of its own, so the owner's window procedure still gets messages while OpenMenu waits;
 * OnMenuIdle, called from there, finds the menu through open_menu_. ReportMenu walks the same
 * table for the tests.
 */
#include "shell/win32/tray_icon.h"

#include <shellapi.h>

#include "applog/log.h"
#include "common/win_text_windows.h"
#include "shell/win32/ui_reporter.h"

namespace valdry::shell::win32 {
namespace {

// The system knows the icon by its owner window and this id, so adding, deleting and asking for
// its rectangle must all use the same pair.
constexpr UINT kIconId = 1;

// Fills in what identifies the icon, which is enough for NIM_DELETE; Add sets the rest.
NOTIFYICONDATAW IconData(HWND owner) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = kIconId;
  return data;
}

std::wstring MenuText(std::string_view label) { return win::Widen(views::WithoutMnemonics(label)); }

// Starts at 1 because TrackPopupMenuEx returns 0 when nothing was chosen: index 0 becomes command
// 1.
UINT CommandOf(std::size_t index) { return static_cast<UINT>(index) + 1; }

}  // namespace

TrayIcon::TrayIcon(HWND owner, UINT callback_message, HICON icon)
    : owner_(owner),
      callback_message_(callback_message),
      icon_(icon),
      status_item_(views::kInitialStatusItem),
      code_item_(views::kInitialCodeItem) {
  ReportMenu(false);
}

TrayIcon::~TrayIcon() { Remove(); }

void TrayIcon::Add() {
  NOTIFYICONDATAW data = IconData(owner_);
  data.uFlags = NIF_MESSAGE | NIF_ICON;  // no tooltip: the icon has no label and no tip
  data.uCallbackMessage = callback_message_;
  data.hIcon = icon_;
  if (added_) Shell_NotifyIconW(NIM_DELETE, &data);  // a restarted taskbar may still list it
  // Follows the result of this call alone: a failed attempt after the delete above leaves it
  // false, and Remove then does nothing.
  added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (added_) {
    UiReporter::Report("tray", OrderedJson{{"added", true}});
  } else if (!warned_) {
    // At log-on the taskbar may not exist yet: its "TaskbarCreated" brings the icon.
    applog::Warn("system tray not available");
    // Stays set for the object's life, so repeated failures log one warning.
    warned_ = true;
  }
}

// May be called repeatedly, as the end of the loop, the session's end and the destructor do: the
// flag lets one call delete and report.
void TrayIcon::Remove() {
  if (!added_) return;
  NOTIFYICONDATAW data = IconData(owner_);
  Shell_NotifyIconW(NIM_DELETE, &data);
  added_ = false;
  UiReporter::Report("tray", OrderedJson{{"added", false}});
}

void TrayIcon::SetLabels(std::string status_item, std::string code_item) {
  status_item_ = std::move(status_item);
  code_item_ = std::move(code_item);
  ReportMenu(false);
}

std::optional<views::TrayMenuItem> TrayIcon::OpenMenu() {
  HMENU menu = CreatePopupMenu();
  for (std::size_t i = 0; i < views::kTrayMenu.size(); ++i) {
    const UINT command = CommandOf(i);
    switch (views::kTrayMenu[i]) {
      case views::TrayMenuItem::kStatus:
        AppendMenuW(menu, MF_STRING | MF_GRAYED, command, MenuText(status_item_).c_str());
        break;
      case views::TrayMenuItem::kCode:
        AppendMenuW(menu, MF_STRING | MF_GRAYED, command, MenuText(code_item_).c_str());
        break;
      case views::TrayMenuItem::kSeparator:
        // Takes up a position although it has no command, so that menu positions match the table's
        // indexes, by which ReportMenu asks for rectangles.
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        break;
      case views::TrayMenuItem::kOpenWindow:
        AppendMenuW(menu, MF_STRING, command, MenuText(views::kOpenWindowLabel).c_str());
        break;
      case views::TrayMenuItem::kOpenLogs:
        AppendMenuW(menu, MF_STRING, command, MenuText(views::kOpenLogsLabel).c_str());
        break;
      case views::TrayMenuItem::kQuit:
        AppendMenuW(menu, MF_STRING, command, MenuText(views::kQuitLabel).c_str());
        break;
    }
  }
  POINT at{};
  GetCursorPos(&at);
  // The documented rule for a notification icon's menu: its owner comes to the foreground
  // first, so that a click elsewhere closes the menu, and gets a message right after, so that
  // a second opening works.
  SetForegroundWindow(owner_);
  // Set before the menu's loop starts, since OnMenuIdle is called from within it.
  open_menu_ = menu;
  open_menu_reported_ = false;
  // TPM_RETURNCMD makes the call return the command instead of sending WM_COMMAND to the owner.
  const UINT flags = TPM_RETURNCMD | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(menu, flags, at.x, at.y, owner_, nullptr));
  PostMessageW(owner_, WM_NULL, 0, 0);
  ReportMenu(false);
  // Cleared before the menu is destroyed, so that no report uses a dead handle.
  open_menu_ = nullptr;
  DestroyMenu(menu);
  for (std::size_t i = 0; i < views::kTrayMenu.size(); ++i) {
    if (chosen != 0 && chosen == CommandOf(i)) return views::kTrayMenu[i];
  }
  return std::nullopt;
}

// WM_ENTERIDLE comes each time the menu's loop runs out of messages; the flag keeps the first.
void TrayIcon::OnMenuIdle() {
  if (open_menu_ == nullptr || open_menu_reported_) return;
  open_menu_reported_ = true;
  ReportMenu(true);
}

RECT TrayIcon::Anchor() const {
  NOTIFYICONIDENTIFIER id{};
  id.cbSize = sizeof id;
  id.hWnd = owner_;
  id.uID = kIconId;
  RECT rect{};
  // An empty rectangle counts as a failure too. With the cursor at (100, 200) the fallback is
  // {100, 200, 101, 201}.
  if (SUCCEEDED(Shell_NotifyIconGetRect(&id, &rect)) && rect.right > rect.left) return rect;
  POINT cursor{};
  GetCursorPos(&cursor);
  return RECT{cursor.x, cursor.y, cursor.x + 1, cursor.y + 1};
}

// "enabled" repeats by hand which items OpenMenu greys, so the two switches must change together.
void TrayIcon::ReportMenu(bool visible) const {
  if (!UiReporter::On()) return;
  OrderedJson items = OrderedJson::array();
  for (std::size_t i = 0; i < views::kTrayMenu.size(); ++i) {
    OrderedJson item;
    switch (views::kTrayMenu[i]) {
      case views::TrayMenuItem::kStatus:
        item = {{"label", status_item_}, {"enabled", false}};
        break;
      case views::TrayMenuItem::kCode:
        item = {{"label", code_item_}, {"enabled", false}};
        break;
      case views::TrayMenuItem::kSeparator:
        item = {{"label", ""}, {"enabled", false}};
        break;
      case views::TrayMenuItem::kOpenWindow:
        item = {{"label", std::string(views::kOpenWindowLabel)}, {"enabled", true}};
        break;
      case views::TrayMenuItem::kOpenLogs:
        item = {{"label", std::string(views::kOpenLogsLabel)}, {"enabled", true}};
        break;
      case views::TrayMenuItem::kQuit:
        item = {{"label", std::string(views::kQuitLabel)}, {"enabled", true}};
        break;
    }
    RECT rect{};
    // No window given: the system finds the popup menu's own window and answers in screen
    // coordinates.
    if (visible && open_menu_ != nullptr &&
        GetMenuItemRect(nullptr, open_menu_, static_cast<UINT>(i), &rect)) {
      item["geometry"] = UiReporter::Geometry(rect);
    }
    items.push_back(std::move(item));
  }
  UiReporter::Report("menu", OrderedJson{{"visible", visible}, {"items", std::move(items)}});
}

}  // namespace valdry::shell::win32
