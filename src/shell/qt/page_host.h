// The page host: the embedded page files served under the "valdry" URL scheme, the web view
// that shows them (navigation kept inside the page's origin, no new windows, no downloads,
// the engine's context menu only over selected text and in editable fields, no drops), and
// the bridge object each page reaches through its own QWebChannel.
//
// Before the page's own scripts run, every page of the program gets `window.valdry`
// (resources/bridge.js) with `call(method)` and `on(event, handler)`; the methods, the events
// and what travels with them are the page contract: frontend/src/contract.ts for the page,
// shell/page_contract.h for this side. Underneath, the object "bridge" of the page's channel
// has `call(method) -> text` answering {"result": <JSON>} or {"error": "<text>"}, and the
// signal `event(name, payload_text)`.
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

#include "shell/page_contract.h"

class QWebEngineProfile;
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
  Bridge(const PageTargets& targets, QObject* parent);
  // Calls one of the page methods; answers {"result": ...} or {"error": "..."}.
  Q_INVOKABLE QString call(const QString& method);

 Q_SIGNALS:
  void event(const QString& name, const QString& payload);

 private:
  const PageTargets& targets_;
};

// Keeps a page inside its origin: other URLs, new windows and downloads are refused.
class ConfinedPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

// The engine's side of the pages: the profile they share (the page files under the program's
// scheme, every download refused, nothing kept on disk), made with the first page. Dropping it
// after the last page frees what the engine keeps per profile (its network context, caches).
// Like the windows, an undropped profile lives until the process ends.
class PageEngine {
 public:
  PageEngine() = default;
  PageEngine(const PageEngine&) = delete;
  PageEngine& operator=(const PageEngine&) = delete;

  // The profile, made on the first call after construction or Drop().
  QWebEngineProfile* Profile();
  // Deletes the profile; every page made with it must be gone.
  void Drop();

 private:
  QWebEngineProfile* profile_ = nullptr;
};

// A window that shows the page at `fragment`. The web view, its page and channel are created
// when the window is shown without them: on its first show, and on a show after
// ReleasePage(). An agent whose windows stay hidden does not run the engine's processes; the
// page reads the state itself when it loads. `targets` answer the page's calls and `engine`
// gives the profile; both outlive the window.
class PageWindow : public QWidget {
 public:
  PageWindow(const PageTargets& targets, PageEngine& engine, QString fragment,
             QWidget* parent = nullptr);
  // The page's bridge, or nullptr while the window has no page.
  Bridge* bridge() const { return bridge_; }
  // Deletes the web view with its page, channel and bridge (a hidden window's, normally).
  void ReleasePage();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;  // closing only hides the window

 private:
  void createPage();

  const PageTargets& targets_;
  PageEngine& engine_;
  QString fragment_;
  QWebEngineView* view_ = nullptr;
  Bridge* bridge_ = nullptr;
};

// The page windows' own background, #14161c, the one place it is written: what a window shows
// before its page has painted. The page then paints its own background over the whole window
// (--background in frontend/src/styles.css, a different colour by design).
QColor PageBackground();

}  // namespace valdry::shell::qt
