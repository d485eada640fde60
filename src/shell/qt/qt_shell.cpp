#include "shell/qt/qt_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "applog/log.h"
#include "shell/qt/page_host.h"
#include "shell/qt/placement.h"
#include "shell/qt/window_slot.h"
#include "shell/single_instance.h"

namespace valdry::shell::qt {
namespace {

constexpr int kTrayOffset = 5;
// A click on the tray icon takes the focus from the main window before the icon sees the
// click; a window hidden by that focus loss this recently stays hidden instead of reopening.
constexpr std::chrono::milliseconds kFocusLossGrace{400};

// The toolkit keeps pointers to its arguments for the life of the application.
int g_argc = 1;
char g_program_name[] = "valdry";
char* g_argv[] = {g_program_name, nullptr};

#ifdef VALDRY_TEST_HOOKS
// Test builds with VALDRY_TEST_UI_EVENTS=1 report what the user interface does as
// "ui-test <what> <json>" lines on standard error, so that black-box tests can read the menu's
// labels and the windows' places from the running program.
bool UiEventsOn() {
  static const bool on = [] {
    const char* value = std::getenv("VALDRY_TEST_UI_EVENTS");
    return value != nullptr && std::string(value) == "1";
  }();
  return on;
}
void UiEvent(std::string_view what, const OrderedJson& data) {
  if (!UiEventsOn()) return;
  std::fprintf(stderr, "ui-test %.*s %s\n", static_cast<int>(what.size()), what.data(),
               EncodeJson(data).c_str());
  std::fflush(stderr);
}
#else
bool UiEventsOn() { return false; }
void UiEvent(std::string_view, const OrderedJson&) {}
#endif

OrderedJson RectJson(const QRect& rect) {
  return OrderedJson{{"x", rect.x()}, {"y", rect.y()}, {"w", rect.width()}, {"h", rect.height()}};
}

Rect ToRect(const QRect& rect) { return Rect{rect.x(), rect.y(), rect.width(), rect.height()}; }

// The toolkit's own messages (and the engine's, routed through it) are not the program's log.
void DiscardToolkitMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (UiEventsOn()) std::fprintf(stderr, "qt: %s\n", text.toLocal8Bit().constData());
}

void ShowAndFocus(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

// Ends the event loop. Not QCoreApplication::quit(): that first asks every window to close,
// and the program's windows refuse (closing only hides them), which would cancel the quit.
void EndRun() { QCoreApplication::exit(0); }

// The window that pops up from the tray icon: frameless, on top, fixed size, no taskbar entry
// (a tool window); it hides when it loses the focus.
class MainWindow : public PageWindow {
 public:
  explicit MainWindow(const ExposedService& service) : PageWindow(service, QString()) {
    setObjectName("Valdry");
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QString());
    setFixedSize(420, 480);
  }

  // Hides the window on the user's request; the focus loss that hiding causes does not count.
  void HideOnRequest() {
    hide();
    hidden_by_focus_loss_ = {};
  }

  bool HiddenByFocusLossJustNow() const {
    return std::chrono::steady_clock::now() - hidden_by_focus_loss_ < kFocusLossGrace;
  }

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) {
      hidden_by_focus_loss_ = std::chrono::steady_clock::now();
      hide();
    }
    PageWindow::changeEvent(event);
  }
  void showEvent(QShowEvent* event) override {
    PageWindow::showEvent(event);
    UiEvent("main-window", OrderedJson{{"visible", true}, {"geometry", RectJson(geometry())}});
  }
  void hideEvent(QHideEvent* event) override {
    PageWindow::hideEvent(event);
    UiEvent("main-window", OrderedJson{{"visible", false}, {"geometry", RectJson(geometry())}});
  }

 private:
  std::chrono::steady_clock::time_point hidden_by_focus_loss_{};
};

// The logs window: framed, resizable, in the taskbar.
class LogsWindow : public PageWindow {
 public:
  explicit LogsWindow(const ExposedService& service) : PageWindow(service, "/logs") {
    setObjectName("Valdry Logs");
    setWindowTitle(QString::fromUtf8("Valdry \u00b7 Logs"));
    setMinimumSize(600, 400);
    resize(900, 600);
  }
};

class QtApp : public QObject, public Application {
 public:
  QtApp(const AppOptions& options, std::unique_ptr<SingleInstance> guard)
      : service_(options.service), guard_(std::move(guard)) {
    tray_ = new QSystemTrayIcon(this);
    main_ = new MainWindow(service_);
    tray_->setIcon(QIcon(":/valdry/tray_icon.png"));
    buildMenu();
    QObject::connect(tray_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) { onTrayActivated(reason); });
    qApp->installEventFilter(this);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      // The icon is embedded when a tray host starts later.
      applog::Warn("system tray not available");
    }
    tray_->show();
    if (UiEventsOn()) {
      reportMenu();
      reportTrayGeometry();
    }
  }

  Result<void> Run() override {
    sigset_t signals = QuitSignals();
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) return Error(std::string("signalfd: ") + std::strerror(errno));
    QSocketNotifier notifier(signal_fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, this, [signal_fd] {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == sizeof info) {
        WriteSignalLine(static_cast<int>(info.ssi_signo));
        EndRun();
      }
    });
    QApplication::exec();
    close(signal_fd);
    return Ok();
  }

  void Quit() override {
    QMetaObject::invokeMethod(
        qApp, [] { EndRun(); }, Qt::QueuedConnection);
  }

  void Emit(std::string_view event, const OrderedJson& payload) override {
    QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    QString text = QString::fromStdString(EncodeJson(payload));
    QMetaObject::invokeMethod(
        this,
        [this, name = std::move(name), text = std::move(text)] {
          for (PageWindow* window :
               {static_cast<PageWindow*>(main_), static_cast<PageWindow*>(logs_.Get())}) {
            if (window != nullptr && window->bridge() != nullptr) {
              Q_EMIT window->bridge()->event(name, text);
            }
          }
        },
        Qt::QueuedConnection);
  }

  void SetTrayLabels(std::string status_item, std::string code_item) override {
    {
      std::lock_guard lock(labels_mu_);
      labels_ = {std::move(status_item), std::move(code_item)};
      if (labels_posted_) return;  // the pending update will apply these latest labels
      labels_posted_ = true;
    }
    QMetaObject::invokeMethod(
        this, [this] { applyLabels(); }, Qt::QueuedConnection);
  }

  void OpenLogsWindow() override {
    QMetaObject::invokeMethod(
        this,
        [this] {
          logs_.OpenOrCreate(
              [this] {
                auto* window = new LogsWindow(service_);
                window->show();
                UiEvent("logs-window", OrderedJson{{"created", true}});
                return window;
              },
              [](LogsWindow& window) {
                ShowAndFocus(window);
                UiEvent("logs-window", OrderedJson{{"created", false}});
              });
        },
        Qt::QueuedConnection);
  }

  // From the single-instance guard's thread.
  void ShowMainForSecondLaunch() {
    QMetaObject::invokeMethod(
        this, [this] { ShowAndFocus(*main_); }, Qt::QueuedConnection);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      const auto* widget = qobject_cast<QWidget*>(watched);
      if (widget != nullptr && widget->window() == main_ && main_->isVisible()) {
        main_->HideOnRequest();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  void buildMenu() {
    menu_ = new QMenu();
    status_item_ = menu_->addAction(QString::fromUtf8("Status: starting\u2026"));
    status_item_->setEnabled(false);
    code_item_ = menu_->addAction(QString::fromUtf8("Short code: \u2014"));
    code_item_->setEnabled(false);
    menu_->addSeparator();
    QObject::connect(menu_->addAction("Open window"), &QAction::triggered, this,
                     [this] { main_->show(); });
    QObject::connect(menu_->addAction("Open logs"), &QAction::triggered, this,
                     [this] { OpenLogsWindow(); });
    menu_->addSeparator();
    QObject::connect(menu_->addAction("Quit"), &QAction::triggered, this, [] { EndRun(); });
    tray_->setContextMenu(menu_);
    if (UiEventsOn()) {
      QObject::connect(menu_, &QMenu::aboutToShow, this,
                       [this] { QTimer::singleShot(300, this, [this] { reportMenu(); }); });
    }
  }

  void applyLabels() {
    std::pair<std::string, std::string> labels;
    {
      std::lock_guard lock(labels_mu_);
      labels = labels_;
      labels_posted_ = false;
    }
    status_item_->setText(QString::fromStdString(labels.first));
    code_item_->setText(QString::fromStdString(labels.second));
    if (UiEventsOn()) reportMenu();
  }

  void onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    // A quick second click arrives as a double click; it is still a primary click.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    if (main_->isVisible()) {
      main_->HideOnRequest();
      return;
    }
    if (main_->HiddenByFocusLossJustNow()) return;
    placeMainNextToIcon();
    ShowAndFocus(*main_);
  }

  void placeMainNextToIcon() {
    QRect icon = tray_->geometry();
    if (icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));  // the tray cannot tell
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : icon;
    const Point corner =
        PlaceNextTo(ToRect(icon), main_->width(), main_->height(), ToRect(area), kTrayOffset);
    main_->move(corner.x, corner.y);
  }

  void reportMenu() {
    OrderedJson items = OrderedJson::array();
    for (QAction* action : menu_->actions()) {
      OrderedJson item{{"label", action->isSeparator() ? "" : action->text().toStdString()},
                       {"enabled", action->isEnabled()}};
      if (menu_->isVisible()) {
        const QRect local = menu_->actionGeometry(action);
        item["geometry"] = RectJson(QRect(menu_->mapToGlobal(local.topLeft()), local.size()));
      }
      items.push_back(std::move(item));
    }
    UiEvent("menu", OrderedJson{{"visible", menu_->isVisible()}, {"items", std::move(items)}});
  }

  // Test builds only: the icon's rectangle once the tray host has embedded it, and after
  // every change.
  void reportTrayGeometry() {
    auto* timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, this, [this] {
      const QRect now = tray_->geometry();
      if (now == reported_tray_geometry_) return;
      reported_tray_geometry_ = now;
      UiEvent("tray", OrderedJson{{"geometry", RectJson(now)}});
    });
    timer->start(200);
  }

  const ExposedService service_;
  std::unique_ptr<SingleInstance> guard_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;  // lives until the process ends
  QAction* status_item_ = nullptr;
  QAction* code_item_ = nullptr;
  MainWindow* main_ = nullptr;  // lives until the process ends
  WindowSlot<LogsWindow> logs_;
  std::mutex labels_mu_;
  std::pair<std::string, std::string> labels_;
  bool labels_posted_ = false;
  QRect reported_tray_geometry_;
};

// The engine's sandbox cannot start as root: only then is it switched off, and said so.
void SwitchSandboxOffForRoot() {
  if (geteuid() != 0) return;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  applog::Warn("web engine sandbox off", {{"reason", "running as root"}});
}

}  // namespace

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<void> Probe() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return Error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    // The child only starts the platform; its complaints go to the pipe, not the console.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(pipe_fds[1], STDERR_FILENO);
    QGuiApplication probe(g_argc, g_argv);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string complaint;
  char chunk[512];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0 && complaint.size() < 4096) complaint.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  const std::string first_line = complaint.substr(0, complaint.find('\n'));
  return Error("desktop platform did not start" +
               (first_line.empty() ? std::string() : ": " + first_line));
}

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  // The guard comes first, so that a second launch ends before it starts the toolkit.
  auto target = std::make_shared<std::atomic<QtApp*>>(nullptr);
  auto guard =
      SingleInstance::Take(options.instance_id, [on_second = options.on_second_instance, target] {
        if (on_second) on_second();
        if (QtApp* app = target->load()) {
          app->ShowMainForSecondLaunch();
        }
      });
  if (!guard.ok()) return guard.error();
  if (*guard == nullptr) return std::unique_ptr<Application>();

  SwitchSandboxOffForRoot();
  qInstallMessageHandler(DiscardToolkitMessage);
  RegisterPageScheme();  // before the application object, as the engine requires
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  new QApplication(g_argc, g_argv);  // lives until the process ends
  QApplication::setApplicationName(QString::fromStdString(options.name));
  QApplication::setQuitOnLastWindowClosed(false);

  auto app = std::make_unique<QtApp>(options, std::move(*guard));
  target->store(app.get());
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace valdry::shell::qt
