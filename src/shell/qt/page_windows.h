// The page windows: the main window that pops up from the tray icon and the logs window, each
// showing the page (page_host.h), and the shell's answer to the page's OpenLogs. The windows
// live until the process ends; their pages are released when both have been hidden for a while
// (page_keeper.h).
// Threads: the user-interface thread only.
#pragma once

#include <QRect>
#include <QString>
#include <functional>

#include "shell/page_contract.h"
#include "shell/qt/page_host.h"
#include "shell/qt/page_keeper.h"
#include "shell/qt/window_slot.h"
#include "shell/views/focus_loss_grace.h"

namespace valdry::shell::qt {

// Frameless, on top, fixed size, no taskbar entry (a tool window); it hides when it loses the
// focus, and on Escape.
class MainWindow : public PageWindow {
 public:
  // `icon_geometry` tells where the tray icon is now (empty when the tray cannot tell).
  MainWindow(const PageTargets& targets, PageEngine& engine, std::function<QRect()> icon_geometry);

  // Hides the window on the user's request; the focus loss that hiding causes does not count.
  void HideOnRequest();
  // True for the click on the tray icon that took the focus from the window and so hid it a
  // moment ago (focus_loss_grace.h): it must not show the window again. Asking spends it.
  bool SwallowIconClick();
  // Moves the window next to the tray icon's rectangle, inside that screen's free area.
  void PlaceNextTo(QRect icon);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  const std::function<QRect()> icon_geometry_;
  views::FocusLossGrace grace_;
};

// Framed, resizable, in the taskbar.
class LogsWindow : public PageWindow {
 public:
  LogsWindow(const PageTargets& targets, PageEngine& engine);
};

// The two windows and what the shell does with them.
class PageWindows {
 public:
  PageWindows(ExposedService service, std::function<QRect()> icon_geometry);
  PageWindows(const PageWindows&) = delete;
  PageWindows& operator=(const PageWindows&) = delete;

  // A primary click on the tray icon at `icon`: hides a shown main window, otherwise shows it
  // next to the icon, unless the click itself just hid it.
  void ToggleMain(const QRect& icon);
  // Shows the main window where it last was.
  void ShowMain();
  // Shows, raises and focuses the main window (a second launch).
  void FocusMain();
  // Creates the logs window on the first call (visible), later shows and focuses it; at most
  // one ever exists.
  void OpenLogs();
  // Delivers an event to every page that is loaded, shown or not; a window without a page
  // (never shown, or released) gets nothing: its next page reads the state on load.
  void Deliver(const QString& name, const QString& payload);

 private:
  // Drops both windows' pages, then the profile, so that the engine's processes end.
  void ReleasePages();

  const PageTargets targets_;
  PageEngine engine_;
  PageKeeper keeper_;
  MainWindow* main_;
  WindowSlot<LogsWindow> logs_;
};

}  // namespace valdry::shell::qt
