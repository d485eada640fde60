#include "shell/qt/tray.h"

#include <QAction>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWindow>

#include "applog/log.h"
#include "shell/qt/ui_reporter.h"
#include "shell/views/tray_menu.h"

namespace valdry::shell::qt {

Tray::Tray(TrayActions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  icon_ = new QSystemTrayIcon(this);
  icon_->setIcon(QIcon(":/valdry/tray_icon.png"));
  buildMenu();
  QObject::connect(
      icon_, &QSystemTrayIcon::activated, this,
      [this](QSystemTrayIcon::ActivationReason reason) { onActivated(static_cast<int>(reason)); });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // The icon is embedded when a tray host starts later.
    applog::Warn("system tray not available");
  }
  icon_->show();
  UiReporter::Menu(*menu_);
  UiReporter::FollowTray(*icon_);
}

void Tray::SetLabels(std::string status_item, std::string code_item) {
  {
    MutexLock lock(labels_mu_);
    labels_ = {std::move(status_item), std::move(code_item)};
    if (labels_posted_) return;  // the pending update will apply these latest labels
    labels_posted_ = true;
  }
  QMetaObject::invokeMethod(
      this, [this] { applyLabels(); }, Qt::QueuedConnection);
}

QRect Tray::IconGeometry() const { return icon_->geometry(); }

void Tray::buildMenu() {
  auto text = [](std::string_view label) {
    return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
  };
  menu_ = new QMenu();
  for (views::TrayMenuItem item : views::kTrayMenu) {
    switch (item) {
      case views::TrayMenuItem::kStatus:
        status_item_ = menu_->addAction(text(views::kInitialStatusItem));
        status_item_->setEnabled(false);
        break;
      case views::TrayMenuItem::kCode:
        code_item_ = menu_->addAction(text(views::kInitialCodeItem));
        code_item_->setEnabled(false);
        break;
      case views::TrayMenuItem::kSeparator:
        menu_->addSeparator();
        break;
      case views::TrayMenuItem::kOpenWindow:
        QObject::connect(menu_->addAction(text(views::kOpenWindowLabel)), &QAction::triggered, this,
                         [this] { actions_.open_window(); });
        break;
      case views::TrayMenuItem::kOpenLogs:
        QObject::connect(menu_->addAction(text(views::kOpenLogsLabel)), &QAction::triggered, this,
                         [this] { actions_.open_logs(); });
        break;
      case views::TrayMenuItem::kQuit:
        QObject::connect(menu_->addAction(text(views::kQuitLabel)), &QAction::triggered, this,
                         [this] { actions_.quit(); });
        break;
    }
  }
  icon_->setContextMenu(menu_);
  menu_->installEventFilter(this);
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == menu_) {
    if (event->type() == QEvent::Show) onMenuShown();
    if (event->type() == QEvent::Hide) onMenuHidden();
  } else if (event->type() == QEvent::Expose && watched == menu_->windowHandle() &&
             menu_->windowHandle()->isExposed()) {
    UiReporter::Menu(*menu_);  // on the screen, in its place: its items can be clicked
  }
  return QObject::eventFilter(watched, event);
}

// The toolkit takes in a lost focus a moment late: it keeps the application active, with a
// hidden focus window, until it is sure no window of its own gets the focus. A menu opened in
// that moment (a secondary click right after the click that hid the main window) is closed when
// the toolkit then ends the application's activation. The user closed nothing, so the menu
// opens again where it was; the application is inactive by then, and the menu stays.
void Tray::onMenuShown() {
  const QWindow* focus = QGuiApplication::focusWindow();
  focus_loss_pending_ = QGuiApplication::applicationState() == Qt::ApplicationActive &&
                        (focus == nullptr || !focus->isVisible());
  if (UiReporter::On() && !reporting_exposure_) {
    menu_->windowHandle()->installEventFilter(this);
    reporting_exposure_ = true;
  }
}

void Tray::onMenuHidden() {
  UiReporter::Menu(*menu_);
  const bool closed_by_the_late_focus_loss =
      focus_loss_pending_ && QGuiApplication::applicationState() != Qt::ApplicationActive;
  focus_loss_pending_ = false;
  if (!closed_by_the_late_focus_loss) return;
  QMetaObject::invokeMethod(
      this, [this, at = menu_->pos()] { menu_->popup(at); }, Qt::QueuedConnection);
}

void Tray::applyLabels() {
  std::pair<std::string, std::string> labels;
  {
    MutexLock lock(labels_mu_);
    labels = labels_;
    labels_posted_ = false;
  }
  // A claimer's '&' is shown as itself, not taken as a shortcut mark.
  status_item_->setText(QString::fromStdString(views::WithoutMnemonics(labels.first)));
  code_item_->setText(QString::fromStdString(views::WithoutMnemonics(labels.second)));
  UiReporter::Menu(*menu_);
}

void Tray::onActivated(int reason) {
  // A quick second click arrives as a double click; it is still a primary click.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  actions_.primary_click(icon_->geometry());
}

}  // namespace valdry::shell::qt
