// The test-only reporter of the user interface: test builds run with VALDRY_TEST_UI_EVENTS=1
// write what the user interface does as "ui-test <what> <json>" lines on standard error, so
// that black-box tests can read the menu's labels and the windows' places from the running
// program. Other builds, and test builds without the variable, write nothing.
// Threads: the user-interface thread.
#pragma once

#include <QRect>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace valdry::shell::qt {

class UiReporter {
 public:
  // True when the lines are written.
  static bool On();

  // "main-window": shown or hidden, and where.
  static void MainWindow(bool visible, const QRect& geometry);
  // "logs-window": created by this open, or an existing one shown.
  static void LogsWindow(bool created);
  // "pages-released": both windows' pages were dropped after the release delay.
  static void PagesReleased();
  // "menu": whether it shows, and each item's label, state and, while it shows, its place.
  static void Menu(const QMenu& menu);
  // "tray": the icon's rectangle once the tray host has embedded it, and after every change.
  static void FollowTray(QSystemTrayIcon& tray);
  // The toolkit's own messages (and the engine's) are not the program's log: only written,
  // as "qt: <text>", while the reporter is on.
  static void ToolkitMessage(const QString& text);
};

}  // namespace valdry::shell::qt
