#include "shell/qt/page_windows.h"

#include <malloc.h>

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include "shell/qt/ui_reporter.h"
#include "shell/views/placement.h"

namespace valdry::shell::qt {
namespace {

// Long enough for the engine's clean-up tasks after a release to have run.
constexpr std::chrono::seconds kTrimAfterRelease{2};

views::Rect ToRect(const QRect& rect) {
  return views::Rect{rect.x(), rect.y(), rect.width(), rect.height()};
}

void ShowAndFocus(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace

MainWindow::MainWindow(const PageTargets& targets, PageEngine& engine,
                       std::function<QRect()> icon_geometry)
    : PageWindow(targets, engine, QString()), icon_geometry_(std::move(icon_geometry)) {
  setObjectName("Valdry");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setWindowTitle(QString());
  setFixedSize(420, 480);
  // Key presses go to the page's inner widgets: Escape is caught on the way, for any of them.
  qApp->installEventFilter(this);
}

void MainWindow::HideOnRequest() {
  hide();
  grace_.Clear();
}

bool MainWindow::SwallowIconClick() {
  return grace_.SwallowClick(std::chrono::steady_clock::now());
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
    // The pointer on the icon: the focus went to the icon's click, which comes next.
    const QRect icon = icon_geometry_();
    grace_.FocusLost(std::chrono::steady_clock::now(),
                     icon.isEmpty() || icon.contains(QCursor::pos()));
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

LogsWindow::LogsWindow(const PageTargets& targets, PageEngine& engine)
    : PageWindow(targets, engine, "/logs") {
  setObjectName("Valdry Logs");
  setWindowTitle(QString::fromUtf8("Valdry \u00b7 Logs"));
  setMinimumSize(600, 400);
  resize(900, 600);
}

// A page's OpenLogs is answered at once; the window opens right after, outside the page's call.
PageWindows::PageWindows(ExposedService service, std::function<QRect()> icon_geometry)
    : targets_{std::move(service),
               [this] {
                 QMetaObject::invokeMethod(
                     qApp, [this] { OpenLogs(); }, Qt::QueuedConnection);
               }},
      keeper_(
          ReleaseDelay(), [this] { ReleasePages(); }, nullptr),
      main_(new MainWindow(targets_, engine_, std::move(icon_geometry))) {
  keeper_.Watch(main_);
}

void PageWindows::ToggleMain(const QRect& icon) {
  if (main_->isVisible()) {
    main_->HideOnRequest();
    return;
  }
  if (main_->SwallowIconClick()) return;
  main_->PlaceNextTo(icon);
  ShowAndFocus(*main_);
}

void PageWindows::ShowMain() { main_->show(); }

void PageWindows::FocusMain() { ShowAndFocus(*main_); }

void PageWindows::OpenLogs() {
  logs_.OpenOrCreate(
      [this] {
        auto* window = new LogsWindow(targets_, engine_);
        keeper_.Watch(window);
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

void PageWindows::ReleasePages() {
  main_->ReleasePage();
  if (LogsWindow* logs = logs_.Get()) logs->ReleasePage();
  engine_.Drop();
  // The engine frees much of what the pages held in clean-up tasks of its own, after the
  // deletions above; the allocator then keeps the freed heap unless asked to hand it back
  // (without this the agent grew by about a megabyte per show and release).
  QTimer::singleShot(kTrimAfterRelease, [] { malloc_trim(0); });
  UiReporter::PagesReleased();
}

}  // namespace valdry::shell::qt
