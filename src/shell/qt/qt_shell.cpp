#include "shell/qt/qt_shell.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <string>

#include "applog/log.h"
#include "shell/qt/page_host.h"
#include "shell/qt/page_windows.h"
#include "shell/qt/tray.h"
#include "shell/qt/ui_reporter.h"
#include "shell/quit_signals.h"
#include "shell/single_instance.h"

namespace valdry::shell::qt {
namespace {

// The toolkit keeps pointers to its arguments for the life of the application.
int g_argc = 1;
char g_program_name[] = "valdry";
char* g_argv[] = {g_program_name, nullptr};

void ToToolkitMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
  UiReporter::ToolkitMessage(text);
}

// Ends the event loop. Not QCoreApplication::quit(): that first asks every window to close,
// and the program's windows refuse (closing only hides them), which would cancel the quit.
void EndRun() { QCoreApplication::exit(0); }

class QtApp : public QObject, public Application {
 public:
  QtApp(const AppOptions& options, std::unique_ptr<SingleInstance> guard)
      : guard_(std::move(guard)),
        on_second_instance_(options.on_second_instance),
        windows_(options.service,
                 [this] { return tray_ != nullptr ? tray_->IconGeometry() : QRect(); }) {
    tray_ = new Tray(TrayActions{
                         .primary_click = [this](const QRect& icon) { windows_.ToggleMain(icon); },
                         .open_window = [this] { windows_.ShowMain(); },
                         .open_logs = [this] { windows_.OpenLogs(); },
                         .quit = [] { EndRun(); },
                     },
                     this);
    // A later launch is told by the guard's channel: accepted here, on the event loop.
    auto* launches = new QSocketNotifier(guard_->fd(), QSocketNotifier::Read, this);
    QObject::connect(launches, &QSocketNotifier::activated, this, [this] { acceptLaunches(); });
    // OpenLogs asked over the channel opens the window on the event loop.
    guard_->Channel().SetOpenLogs([this] {
      QMetaObject::invokeMethod(
          this, [this] { windows_.OpenLogs(); }, Qt::QueuedConnection);
    });
  }

  Result<void> Run() override {
    sigset_t signals = QuitSignals();
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) return Error(std::string("signalfd: ") + std::strerror(errno));
    QSocketNotifier notifier(signal_fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, this, [signal_fd] {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) == sizeof info) {
        WriteSignalLine(QuitSignalOf(static_cast<int>(info.ssi_signo)));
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
    guard_->Channel().Publish(event, payload);
    QString name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size()));
    QString text = QString::fromStdString(EncodeJson(payload));
    QMetaObject::invokeMethod(
        this,
        [this, name = std::move(name), text = std::move(text)] { windows_.Deliver(name, text); },
        Qt::QueuedConnection);
  }

  void SetTrayLabels(std::string status_item, std::string code_item) override {
    tray_->SetLabels(std::move(status_item), std::move(code_item));
  }

 private:
  // Each waiting launch is told to the application, and brings the main window forward.
  void acceptLaunches() {
    while (guard_->AcceptLaunch()) {
      if (on_second_instance_) on_second_instance_();
      windows_.FocusMain();
    }
  }

  const std::unique_ptr<SingleInstance> guard_;
  const std::function<void()> on_second_instance_;
  PageWindows windows_;
  Tray* tray_ = nullptr;  // owned by this object
};

// The engine's sandbox cannot start as root: only then is it switched off, and said so.
// Unsandboxed, the engine needs no zygote (the fork server it starts with, for sandboxed
// processes), whose two processes would outlive every page: the renderers are then started
// directly and end with their pages, so that released pages leave the agent alone
// (docs/notes/qt-under-xvfb.md).
void SwitchSandboxOffForRoot() {
  if (geteuid() != 0) return;
  qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--no-zygote"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --no-zygote").trimmed());
  applog::Warn("web engine sandbox off", {{"reason", "running as root"}});
}

}  // namespace

Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  // The guard comes first, so that a second launch ends before it starts the toolkit.
  auto guard = SingleInstance::Take(options.instance_id, options.service);
  if (!guard.ok()) return guard.error();
  if (*guard == nullptr) return std::unique_ptr<Application>();

  SwitchSandboxOffForRoot();
  qInstallMessageHandler(ToToolkitMessages);
  RegisterPageScheme();  // before the application object, as the engine requires
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  new QApplication(g_argc, g_argv);  // lives until the process ends
  QApplication::setApplicationName(QString::fromStdString(options.name));
  QApplication::setQuitOnLastWindowClosed(false);

  return std::unique_ptr<Application>(std::make_unique<QtApp>(options, std::move(*guard)));
}

}  // namespace valdry::shell::qt
