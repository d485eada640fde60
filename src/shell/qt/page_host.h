// The page host: the embedded page files served under the "valdry" URL scheme, the web view
// that shows them (navigation kept inside the page's origin, no new windows, no downloads,
// the engine's context menu only over selected text and in editable fields, no drops), and
// the bridge object each page reaches through its own QWebChannel.
//
// The contract the page relies on. Before the page's own scripts run, every page of the
// program gets `window.valdry` (declared in bridge_contract.d.ts next to this file):
//   valdry.call(method)      method: "GetState" | "GetLogs" | "OpenLogs", no arguments.
//                            A promise of the method's decoded JSON result (GetState: the
//                            service state; GetLogs: the list of log entries, oldest first,
//                            or null; OpenLogs: null), rejected with an Error carrying the
//                            native side's error text.
//   valdry.on(event, fn)     event: "state" | "status" | "short_code" | "claimed" | "log".
//                            fn receives the event's decoded JSON payload (state: the service
//                            state; status, short_code, claimed: a text; log: one log entry).
//                            Returns a function that ends the subscription.
// Underneath, the object "bridge" of the channel has `call(method) -> text` answering
// {"result": <JSON>} or {"error": "<text>"}, and the signal `event(name, payload_text)`.
// Events reach every open page, also while its window is hidden; two events emitted one after
// the other may reach a page in either order.
//
// Threads: everything here lives on the user-interface thread.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>
#include <functional>

#include "shell/shell.h"

class QWebEngineView;
class QWebChannel;

namespace valdry::shell::qt {

// The page's origin: the scheme is registered before the application object exists.
inline constexpr char kPageScheme[] = "valdry";
inline constexpr char kPageHost[] = "app";
void RegisterPageScheme();
QUrl PageUrl(const QString& fragment);

// Serves the embedded page files; see page_path.h for which path gives which file.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// The object the page talks to. One per page.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(const ExposedService& service, QObject* parent);
  // Calls one of the service's methods; answers {"result": ...} or {"error": "..."}.
  Q_INVOKABLE QString call(const QString& method);

 Q_SIGNALS:
  void event(const QString& name, const QString& payload);

 private:
  const ExposedService& service_;
};

// Keeps a page inside its origin: other URLs, new windows and downloads are refused.
class ConfinedPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// A window that shows the page at `fragment`. The web view, its page and channel are created
// on the window's first show, so that an agent whose windows are never opened does not start
// the engine's processes; the page reads the state itself when it loads.
class PageWindow : public QWidget {
 public:
  PageWindow(const ExposedService& service, QString fragment, QWidget* parent = nullptr);
  // The page's bridge, or nullptr before the first show.
  Bridge* bridge() const { return bridge_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;  // closing only hides the window

 private:
  void createPage();

  const ExposedService& service_;
  QString fragment_;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
};

// The page windows' background, #14161c.
QColor PageBackground();

}  // namespace valdry::shell::qt
