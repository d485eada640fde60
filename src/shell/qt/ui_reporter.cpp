/*
 * Writes user-interface state to standard error for tests. The event methods build a JSON object
 * and hand it to Report, which formats and flushes one line; toolkit messages are printed directly
 * as plain text. Everything depends on ReportsOn, which is constantly false without the test-hooks
 * macro.
 */
#include "shell/qt/ui_reporter.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

namespace valdry::shell::qt {
namespace {

#ifdef VALDRY_TEST_HOOKS
bool ReportsOn() {
  // The variable is read once, at the first call; later changes to the environment have no effect.
  static const bool on = [] {
    const char* value = std::getenv("VALDRY_TEST_UI_EVENTS");
    return value != nullptr && std::string(value) == "1";
  }();
  return on;
}
#else
bool ReportsOn() { return false; }
#endif

void Report(std::string_view what, const OrderedJson& data) {
  if (!ReportsOn()) return;
  // A string_view need not end in NUL, so its length is passed as the precision.
  std::fprintf(stderr, "ui-test %.*s %s\n", static_cast<int>(what.size()), what.data(),
               EncodeJson(data).c_str());
  std::fflush(stderr);
}

OrderedJson RectJson(const QRect& rect) {
  return OrderedJson{{"x", rect.x()}, {"y", rect.y()}, {"w", rect.width()}, {"h", rect.height()}};
}

}  // namespace

bool UiReporter::On() { return ReportsOn(); }

void UiReporter::MainWindow(bool visible, const QRect& geometry) {
  Report("main-window", OrderedJson{{"visible", visible}, {"geometry", RectJson(geometry)}});
}

void UiReporter::LogsWindow(bool created) {
  Report("logs-window", OrderedJson{{"created", created}});
}

void UiReporter::PagesReleased() { Report("pages-released", OrderedJson::object()); }

void UiReporter::Menu(const QMenu& menu) {
  // Report checks this too; returning here saves building the item list.
  if (!ReportsOn()) return;
  OrderedJson items = OrderedJson::array();
  for (QAction* action : menu.actions()) {
    // The label as the menu shows it: a doubled '&' is shown once.
    const QString shown = QString(action->text()).replace("&&", "&");
    OrderedJson item{{"label", action->isSeparator() ? "" : shown.toStdString()},
                     {"enabled", action->isEnabled()}};
    // actionGeometry is relative to the menu, so the corner is mapped to screen coordinates; a
    // hidden menu's items carry no geometry.
    if (menu.isVisible()) {
      const QRect local = menu.actionGeometry(action);
      item["geometry"] = RectJson(QRect(menu.mapToGlobal(local.topLeft()), local.size()));
    }
    items.push_back(std::move(item));
  }
  Report("menu", OrderedJson{{"visible", menu.isVisible()}, {"items", std::move(items)}});
}

void UiReporter::FollowTray(QSystemTrayIcon& tray) {
  if (!ReportsOn()) return;
  auto* timer = new QTimer(&tray);
  // The tray icon has no signal for a moved icon, so its rectangle is polled every 200 ms.
  // `reported` starts as a null rectangle, which keeps the timer silent until the icon has a
  // place. The timer is the tray's child and is deleted with it.
  QObject::connect(timer, &QTimer::timeout, &tray, [&tray, reported = QRect()]() mutable {
    const QRect now = tray.geometry();
    if (now == reported) return;
    reported = now;
    Report("tray", OrderedJson{{"geometry", RectJson(now)}});
  });
  timer->start(200);
}

void UiReporter::ToolkitMessage(const QString& text) {
  if (ReportsOn()) std::fprintf(stderr, "qt: %s\n", text.toLocal8Bit().constData());
}

}  // namespace valdry::shell::qt
