#include "shell/qt/page_windows.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "shell/qt/ui_reporter.h"
#include "shell/views/placement.h"

namespace valdry::shell::qt {
namespace {

using views::kFocusLossGrace;

views::Rect ToRect(const QRect& rect) {
  return views::Rect{rect.x(), rect.y(), rect.width(), rect.height()};
}

void ShowAndFocus(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

MainWindow::MainWindow(const PageTargets& targets) : PageWindow(targets, QString()) {
  setObjectName("Valdry");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setWindowTitle(QString());
  setFixedSize(420, 480);
  // Key presses go to the page's inner widgets: Escape is caught on the way, for any of them.
  qApp->installEventFilter(this);
}

void MainWindow::HideOnRequest() {
  hide();
  hidden_by_focus_loss_ = {};
}

bool MainWindow::HiddenByFocusLossJustNow() const {
  return std::chrono::steady_clock::now() - hidden_by_focus_loss_ < kFocusLossGrace;
}

void MainWindow::PlaceNextTo(QRect icon) {
  if (icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));  // the tray cannot tell
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : icon;
  const views::Point corner =
      views::PlaceNextTo(ToRect(icon), width(), height(), ToRect(area), views::kTrayOffset);
  move(corner.x, corner.y);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget->window() == this && isVisible()) {
      HideOnRequest();
      return true;
    }
  }
  return PageWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) {
    hidden_by_focus_loss_ = std::chrono::steady_clock::now();
    hide();
  }
  PageWindow::changeEvent(event);
}

void MainWindow::showEvent(QShowEvent* event) {
  PageWindow::showEvent(event);
  UiReporter::MainWindow(true, geometry());
}

void MainWindow::hideEvent(QHideEvent* event) {
  PageWindow::hideEvent(event);
  UiReporter::MainWindow(false, geometry());
}

LogsWindow::LogsWindow(const PageTargets& targets) : PageWindow(targets, "/logs") {
  setObjectName("Valdry Logs");
  setWindowTitle(QString::fromUtf8("Valdry \u00b7 Logs"));
  setMinimumSize(600, 400);
  resize(900, 600);
}

// A page's OpenLogs is answered at once; the window opens right after, outside the page's call.
PageWindows::PageWindows(ExposedService service)
    : targets_{std::move(service),
               [this] {
                 QMetaObject::invokeMethod(
                     qApp, [this] { OpenLogs(); }, Qt::QueuedConnection);
               }},
      main_(new MainWindow(targets_)) {}

void PageWindows::ToggleMain(const QRect& icon) {
  if (main_->isVisible()) {
    main_->HideOnRequest();
    return;
  }
  if (main_->HiddenByFocusLossJustNow()) return;
  main_->PlaceNextTo(icon);
  ShowAndFocus(*main_);
}

void PageWindows::ShowMain() { main_->show(); }

void PageWindows::FocusMain() { ShowAndFocus(*main_); }

void PageWindows::OpenLogs() {
  logs_.OpenOrCreate(
      [this] {
        auto* window = new LogsWindow(targets_);
        window->show();
        UiReporter::LogsWindow(true);
        return window;
      },
      [](LogsWindow& window) {
        ShowAndFocus(window);
        UiReporter::LogsWindow(false);
      });
}

void PageWindows::Deliver(const QString& name, const QString& payload) {
  for (PageWindow* window :
       {static_cast<PageWindow*>(main_), static_cast<PageWindow*>(logs_.Get())}) {
    if (window != nullptr && window->bridge() != nullptr)
      Q_EMIT window->bridge()->event(name, payload);
  }
}

}  // namespace valdry::shell::qt
