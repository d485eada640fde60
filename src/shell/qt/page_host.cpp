/*
 * Serves the embedded page to web views and connects it to the native methods. A window's first
 * show builds view, page, channel and bridge, with the profile taken from the shared PageEngine,
 * then loads the page's URL; PageSchemeHandler answers the requests that follow from the
 * resources. Calls from the page arrive at Bridge::call and go through CallPageMethod. Closing a
 * window only hides it, while ReleasePage() deletes its page. Pages must be released before
 * PageEngine::Drop(), because they use the profile it deletes.
 */
#include "shell/qt/page_host.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include "common/json.h"
#include "shell/qt/page_path.h"

namespace valdry::shell::qt {
namespace {

constexpr char kPageRoot[] = ":/page/";

// A resource that cannot be opened gives an empty string, not an error.
QString ResourceText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// qwebchannel.js and the program's bootstrap that defines window.valdry, run in the page's
// own world before its scripts.
QWebEngineScript BridgeScript() {
  QWebEngineScript script;
  script.setName("valdry-bridge");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  // The channel library comes first, so that its definitions exist when the bootstrap after it
  // runs.
  script.setSourceCode(ResourceText(":/qtwebchannel/qwebchannel.js") + "\n" +
                       ResourceText(":/valdry/bridge.js"));
  return script;
}

// Wraps either outcome in an object with one key: a method "Foo" that is not in the table gives
// {"error": "unknown method Foo"}, and one that answers null gives {"result": null}.
OrderedJson CallAnswer(const PageTargets& targets, const std::string& method) {
  Result<OrderedJson> answer = CallPageMethod(targets, method);
  if (!answer.ok()) return OrderedJson{{"error", answer.error().Text()}};
  return OrderedJson{{"result", std::move(*answer)}};
}

// The engine's menu, only where it helps: over selected text and in editable fields.
void ShowContextMenuWhereUseful(QWebEngineView* view, const QPoint& position) {
  const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
  if (request == nullptr) return;
  if (request->selectedText().isEmpty() && !request->isContentEditable()) return;
  QMenu* menu = view->createStandardContextMenu();
  // Nobody keeps the menu's pointer; popup() returns at once and the menu deletes itself when it
  // closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(view->mapToGlobal(position));
}

}  // namespace

void RegisterPageScheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  // Host syntax gives the URLs a host but no port, so the origin is the scheme with kPageHost.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure and local like a file the program carries; CORS so that module scripts load.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl PageUrl(const QString& fragment) {
  QUrl url;
  url.setScheme(kPageScheme);
  url.setHost(kPageHost);
  url.setPath("/");
  if (!fragment.isEmpty()) url.setFragment(fragment);
  return url;
}

QColor PageBackground() { return QColor(20, 22, 28); }

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != kPageHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Decoded first, so that PageFilePath() judges the real characters: "%2e%2e" reaches it as "..".
  const auto relative = PageFilePath(url.path(QUrl::FullyDecoded).toStdString());
  if (!relative) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString resource = QString(kPageRoot) + QString::fromStdString(*relative);
  QFile file(resource);
  // A directory among the resources has no content to send and is answered as not found.
  if (QFileInfo(resource).isDir() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);  // the job owns the answer's body
  body->setData(file.readAll());
  job->reply(QByteArray::fromStdString(PageFileMimeType(*relative)), body);
}

Bridge::Bridge(const PageTargets& targets, QObject* parent) : QObject(parent), targets_(targets) {}

QString Bridge::call(const QString& method) {
  return QString::fromStdString(EncodeJson(CallAnswer(targets_, method.toStdString())));
}

bool ConfinedPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/,
                                           bool /*is_main_frame*/) {
  // The frame flag is ignored, so a frame inside the page is held to the same origin as the page
  // itself.
  return url.scheme() == kPageScheme && url.host() == kPageHost;
}

QWebEnginePage* ConfinedPage::createWindow(WebWindowType /*type*/) { return nullptr; }

QWebEngineProfile* PageEngine::Profile() {
  if (profile_ != nullptr) return profile_;
  profile_ = new QWebEngineProfile();  // without a storage name: off the record
  // The handler is the profile's child and goes with it in Drop().
  profile_->installUrlSchemeHandler(kPageScheme, new PageSchemeHandler(profile_));
  QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                   [](QWebEngineDownloadRequest* download) { download->cancel(); });
  return profile_;
}

void PageEngine::Drop() {
  delete profile_;
  // Cleared so that the next Profile() call makes a new profile instead of returning the deleted
  // one.
  profile_ = nullptr;
}

PageWindow::PageWindow(const PageTargets& targets, PageEngine& engine, QString fragment,
                       QWidget* parent)
    : QWidget(parent), targets_(targets), engine_(engine), fragment_(std::move(fragment)) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, PageBackground());
  setPalette(palette);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void PageWindow::showEvent(QShowEvent* event) {
  // Also true on a show after ReleasePage(), which resets view_ to null.
  if (view_ == nullptr) createPage();
  QWidget::showEvent(event);
}

void PageWindow::closeEvent(QCloseEvent* event) {
  hide();
  // Ignoring the event keeps Qt from closing the window itself; the page stays loaded behind the
  // hidden window.
  event->ignore();
}

void PageWindow::ReleasePage() {
  if (view_ == nullptr) return;
  // The page, its channel and the bridge are the view's children.
  delete view_;
  view_ = nullptr;
  // The bridge died with the view; bridge() must return null from here on, not a dangling pointer.
  bridge_ = nullptr;
}

void PageWindow::createPage() {
  view_ = new QWebEngineView(this);
  auto* page = new ConfinedPage(engine_.Profile(), view_);
  page->setBackgroundColor(PageBackground());
  // Inserted before setUrl() below, since the script runs only in documents created after it.
  page->scripts().insert(BridgeScript());
  auto* channel = new QWebChannel(page);
  bridge_ = new Bridge(targets_, page);
  // The page's script looks the object up under this name, so both sides must change together.
  channel->registerObject("bridge", bridge_);
  page->setWebChannel(channel);
  view_->setPage(page);
  view_->setAcceptDrops(false);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(
      view_, &QWidget::customContextMenuRequested, view_,
      [view = view_](const QPoint& position) { ShowContextMenuWhereUseful(view, position); });
  layout()->addWidget(view_);
  // Loading comes last, once the page has its script, channel and bridge.
  view_->setUrl(PageUrl(fragment_));
}

}  // namespace valdry::shell::qt
