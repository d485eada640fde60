/*
 * Joins the tray icon, the windows, the instance guard and the request channel around one hidden
 * session window. New builds the object, Start creates the windows, takes the guard and adds the
 * icon, and Run pumps messages until RequestQuit. Events and labels from other threads go into an
 * inbox under a mutex; a posted message wakes the user-interface thread, which swaps the inbox out
 * and hands its contents on. A request for the logs window from the channel is posted to the
 * session window as well.
 */
#include "shell/win32/win32_shell.h"

#include <windows.h>

#include <commctrl.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "shell/page_contract.h"
#include "shell/win32/logs_window.h"
#include "shell/win32/main_window.h"
#include "shell/win32/page_event.h"
#include "shell/win32/process_signals.h"
#include "shell/win32/resources/resource_ids.h"
#include "shell/win32/tray_icon.h"
#include "shell/win32/ui_reporter.h"
#include "shell/win32/window_class.h"

namespace valdry::shell::win32 {
namespace {

constexpr wchar_t kSessionClass[] = L"ValdryTrayApplication";
// The tray icon's clicks, and the wake-up for what other threads handed over.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kInboxMessage = WM_APP + 2;
// OpenLogs asked over the local request channel.
constexpr UINT kOpenLogsMessage = WM_APP + 3;

HICON ProgramIcon(bool small) {
  HICON icon = nullptr;
  if (FAILED(LoadIconMetric(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_VALDRY),
                            small ? LIM_SMALL : LIM_LARGE, &icon))) {
    icon = LoadIconW(nullptr, IDI_APPLICATION);  // a build without the program's resources
  }
  return icon;
}

class TrayApplication : public Application {
 public:
  // The callback holds `this`, so the object must stay at one address; New keeps it on the heap.
  explicit TrayApplication(const AppOptions& options)
      : targets_{options.service, [this] { OpenLogs(); }},
        on_second_instance_(options.on_second_instance),
        on_session_end_(options.on_session_end) {}

  // The icon and the windows go first: deleting the icon names the session window as its owner,
  // and both windows hold callbacks into this object.
  ~TrayApplication() override {
    tray_.reset();
    logs_.reset();
    main_.reset();
    if (session_window_ != nullptr) DestroyWindow(session_window_);
  }

  // The windows, hidden; then the guard; then the icon.
  Result<HANDLE> Start(const std::string& instance_id) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    if (auto registered =
            RegisterWindowClass(kSessionClass, ForwardToObject<TrayApplication>, nullptr);
        !registered.ok()) {
      return registered.error();
    }
    auto window = CreateSessionWindow(kSessionClass, ForwardToObject<TrayApplication>, this);
    if (!window.ok()) return window.error();
    // From here Ready() is true and the window's messages reach Handle, while tray_ is still null;
    // hence the checks there.
    session_window_ = *window;
    main_ = std::make_unique<MainWindow>(ProgramIcon(false), PageCaller());
    if (auto created = main_->Create(); !created.ok()) return created.error();

    // Taken after the windows exist, so a launch that cannot create them fails without holding the
    // guard or waking another copy.
    auto guard = TakeInstanceGuard(instance_id, targets_.service);
    if (!guard.ok()) return guard.error();
    // A null event is a success, not an error: another copy has been told of this launch, and New
    // turns it into an empty pointer.
    if (guard->launch_event == nullptr) {
      if (guard->allowed_foreground) {
        UiReporter::Report("foreground-allowed", OrderedJson{{"pid", *guard->allowed_foreground}});
      }
      return static_cast<HANDLE>(nullptr);
    }
    UiReporter::Report("instance", OrderedJson{{"pid", GetCurrentProcessId()}});
    channel_ = std::move(guard->channel);
    // The callback copies the window handle and posts, so it does not touch this object's members
    // on whichever thread calls it.
    if (channel_) {
      // OpenLogs asked over the local request channel opens the window on this thread.
      channel_->Channel().SetOpenLogs(
          [window = session_window_] { PostMessageW(window, kOpenLogsMessage, 0, 0); });
    }
    tray_ = std::make_unique<TrayIcon>(session_window_, kTrayMessage, ProgramIcon(true));
    tray_->Add();
    launch_event_ = guard->launch_event;
    return launch_event_;
  }

  Result<void> Run() override {
    DrainInbox();  // what arrived before the loop
    auto ran = PumpUntilQuit(
        launch_event_,
        [this] {
          if (on_second_instance_) on_second_instance_();
          main_->ShowAndFocus();
        },
        [this](MSG& message) { return BeforeDispatch(message); });
    tray_->Remove();  // no icon left behind, whichever way the loop ended
    return ran;
  }

  // Without a signal the loop ends and writes no signal line.
  void Quit() override { RequestQuit(std::nullopt); }

  // Publishes to the channel on the calling thread, then queues a copy for the windows. Three
  // events sent before the next drain make three entries but one posted message.
  void Emit(std::string_view event, const OrderedJson& payload) override {
    if (channel_) channel_->Channel().Publish(event, payload);
    {
      MutexLock lock(inbox_mu_);
      inbox_events_.push_back(PageEvent{std::string(event), payload});
      // The wake-up already under way will find this event too, because DrainInbox takes the
      // events and clears the flag under the same lock.
      if (inbox_posted_) return;
      inbox_posted_ = true;
    }
    PostMessageW(session_window_, kInboxMessage, 0, 0);
  }

  // Labels have one slot, not a queue: a second pair set before the drain replaces the first. The
  // wake-up flag is shared with Emit.
  void SetTrayLabels(std::string status_item, std::string code_item) override {
    {
      MutexLock lock(inbox_mu_);
      inbox_labels_ = std::make_pair(std::move(status_item), std::move(code_item));
      if (inbox_posted_) return;
      inbox_posted_ = true;
    }
    PostMessageW(session_window_, kInboxMessage, 0, 0);
  }

 private:
  friend LRESULT CALLBACK ForwardToObject<TrayApplication>(HWND, UINT, WPARAM, LPARAM);
  // False while CreateSessionWindow is still running: Handle would pass a null window to
  // DefWindowProcW for the creation messages.
  bool Ready() const { return session_window_ != nullptr; }

  // The session window's messages.
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (auto handled = HandleSessionMessage(message, wparam, lparam)) return *handled;
    return DefWindowProcW(session_window_, message, wparam, lparam);
  }

  // The windows reach the service through the page contract's table, as the page does.
  PageCall PageCaller() {
    return [this](std::string_view method) { return CallPageMethod(targets_, method); };
  }

  // A value is the message's final answer; nullopt leaves the message to DefWindowProcW.
  std::optional<LRESULT> HandleSessionMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kInboxMessage) {
      DrainInbox();
      return 0;
    }
    if (message == kOpenLogsMessage) {
      OpenLogs();
      return 0;
    }
    if (message == kTrayMessage) {
      OnTrayMessage(LOWORD(lparam));
      return 0;
    }
    // The zero check matters: if registration failed the number is 0, which is WM_NULL, and
    // TrayIcon::OpenMenu posts that to this window after each menu.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      if (tray_) tray_->Add();  // Explorer restarted: its new taskbar has no icons
      return 0;
    }
    if (message == WM_ENTERIDLE && wparam == MSGF_MENU) {
      if (tray_) tray_->OnMenuIdle();
      return 0;
    }
    // A false wparam means the session's end was called off, and the icon stays. Otherwise it goes
    // first, since the process may be ended once this message returns.
    if (message == WM_ENDSESSION && wparam && tray_) tray_->Remove();
    if (HandleEndMessage(message, wparam, on_session_end_)) {
      // TRUE agrees to the session's end; 0 would refuse it.
      return message == WM_QUERYENDSESSION ? TRUE : 0;
    }
    return std::nullopt;
  }

  void OnTrayMessage(UINT mouse_message) {
    switch (mouse_message) {
      case WM_LBUTTONUP:
        main_->Toggle(tray_->Anchor());
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        main_->Hide();  // the menu takes the focus, which the main window would lose anyway
        // OpenMenu returns when the menu closes. Until then its own loop dispatches messages, so
        // the inbox is still drained but BeforeDispatch is not called.
        OnMenuChoice(tray_->OpenMenu());
        break;
      default:
        break;
    }
  }

  void OnMenuChoice(std::optional<views::TrayMenuItem> chosen) {
    if (!chosen) return;
    switch (*chosen) {
      case views::TrayMenuItem::kOpenWindow:
        main_->ShowInPlace();
        break;
      case views::TrayMenuItem::kOpenLogs:
        OpenLogs();
        break;
      case views::TrayMenuItem::kQuit:
        Quit();
        break;
      default:
        break;
    }
  }

  // At most one logs window ever: the first opening creates it, later ones show it.
  void OpenLogs() {
    if (logs_) {
      logs_->ShowAndFocus();
      UiReporter::Report("logs-window",
                         OrderedJson{{"created", false},
                                     {"geometry", UiReporter::WindowGeometry(logs_->Handle())}});
      return;
    }
    auto window = std::make_unique<LogsWindow>(ProgramIcon(false), PageCaller());
    if (auto created = window->Create(); !created.ok()) return;
    // Stored after Create succeeded, so that a failed attempt leaves logs_ null and the next
    // request tries again.
    logs_ = std::move(window);
    UiReporter::Report(
        "logs-window",
        OrderedJson{{"created", true}, {"geometry", UiReporter::WindowGeometry(logs_->Handle())}});
  }

  // Hands what other threads sent to the windows and the tray, in arrival order.
  void DrainInbox() {
    std::vector<PageEvent> events;
    std::optional<std::pair<std::string, std::string>> labels;
    {
      // The lock covers just the swap: the windows are called without it, so other threads can go
      // on adding and a handler that calls Emit does not meet a lock its own thread holds.
      MutexLock lock(inbox_mu_);
      events.swap(inbox_events_);
      labels.swap(inbox_labels_);
      inbox_posted_ = false;
    }
    // The main window takes events one by one, the logs window the whole batch; labels follow
    // after all events.
    for (const PageEvent& event : events) main_->OnEvent(event.name, event.payload);
    if (logs_ && !events.empty()) logs_->OnEvents(events);
    if (labels) tray_->SetLabels(std::move(labels->first), std::move(labels->second));
  }

  // Escape hides the main window, whichever of its controls has the focus; Tab moves between
  // the controls of either window.
  bool BeforeDispatch(MSG& message) {
    const HWND root = message.hwnd != nullptr ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (root == nullptr) return false;
    // Comes before IsDialogMessageW, which would turn Escape into a cancel command.
    if (root == main_->Handle() && message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) {
      main_->Hide();
      return true;
    }
    if (root == main_->Handle() || (logs_ && root == logs_->Handle())) {
      // True means the message was already dispatched there, so the loop must not dispatch it
      // again.
      return IsDialogMessageW(root, &message) != FALSE;
    }
    return false;
  }

  const PageTargets targets_;
  const std::function<void()> on_second_instance_;
  const std::function<void()> on_session_end_;
  HWND session_window_ = nullptr;
  UINT taskbar_created_ = 0;
  HANDLE launch_event_ = nullptr;
  std::unique_ptr<PipeListener> channel_;  // the local request channel, or none
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<LogsWindow> logs_;
  std::unique_ptr<TrayIcon> tray_;

  Mutex inbox_mu_;
  std::vector<PageEvent> inbox_events_ VALDRY_GUARDED_BY(inbox_mu_);
  std::optional<std::pair<std::string, std::string>> inbox_labels_ VALDRY_GUARDED_BY(inbox_mu_);
  // A wake-up is on its way to the user-interface thread.
  bool inbox_posted_ VALDRY_GUARDED_BY(inbox_mu_) = false;
};

}  // namespace

// On an error or an empty result `app` is destroyed here, and the windows it created go with it.
Result<std::unique_ptr<Application>> New(const AppOptions& options) {
  auto app = std::make_unique<TrayApplication>(options);
  auto started = app->Start(options.instance_id);
  if (!started.ok()) return started.error();
  if (*started == nullptr) return std::unique_ptr<Application>();
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace valdry::shell::win32
