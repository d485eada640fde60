// The tray icon and its menu: two information items (link status, claim code), "Open window",
// "Open logs" and "Quit". What the clicks and the items do is the application's, given at
// construction.
// Threads: construction and the actions on the user-interface thread; SetLabels from any.
#pragma once

#include <QObject>
#include <QRect>
#include <functional>
#include <string>
#include <utility>

#include "common/mutex.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace valdry::shell::qt {

struct TrayActions {
  std::function<void(const QRect& icon)> primary_click;  // with the icon's rectangle
  std::function<void()> open_window;
  std::function<void()> open_logs;
  std::function<void()> quit;
};

class Tray : public QObject {
 public:
  Tray(TrayActions actions, QObject* parent);

  // Rewrites the status item and the code item; the menu shows the latest labels. Safe from
  // any thread, also before the event loop runs.
  void SetLabels(std::string status_item, std::string code_item);
  // The icon's rectangle on the screen; empty while no tray host shows it.
  QRect IconGeometry() const;

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void buildMenu();
  void onMenuShown();
  void onMenuHidden();
  void applyLabels();
  void onActivated(int reason);

  const TrayActions actions_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;  // lives until the process ends
  QAction* status_item_ = nullptr;
  QAction* code_item_ = nullptr;
  bool reporting_exposure_ = false;  // the menu's window reports when it is on the screen
  // The menu opened while the toolkit had yet to take in a focus loss (tray.cpp).
  bool focus_loss_pending_ = false;

  Mutex labels_mu_;
  std::pair<std::string, std::string> labels_ VALDRY_GUARDED_BY(labels_mu_);
  // An update of the menu is on its way to the user-interface thread.
  bool labels_posted_ VALDRY_GUARDED_BY(labels_mu_) = false;
};

}  // namespace valdry::shell::qt
