// Start-up: builds every long-lived object in a fixed order, starts the background tasks,
// runs the shell until it quits, then ends the process without waiting for the tasks.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "actions/notify.h"
#include "actions/place_file.h"
#include "actions/print.h"
#include "app/choose_shell.h"
#include "app/command_line.h"
#include "app/service_binding.h"
#include "app/terminal_commands.h"
#include "app/tray_labels.h"
#include "app/update_loop.h"
#include "applog/buffer.h"
#include "applog/handler.h"
#include "applog/log.h"
#include "applog/text_writer.h"
#include "common/settings.h"
#include "common/version.h"
#include "link/device_link.h"
#include "net/http/process_client.h"
#include "shell/page_contract.h"
#include "updater/restart.h"
#include "updater/service.h"

namespace valdry::app {
namespace {

constexpr std::size_t kLogRingCapacity = 200;

// The process ends here without running destructors: the background tasks are not waited for.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A fatal start-up error: its text as a plain log line, then exit status 1.
[[noreturn]] void Fatal(const Error& err) {
  applog::PrintLine(err.Text());
  EndProcess(1);
}

// The end after a quit: the tasks are told to stop; the long-lived connection, when it is up,
// says DISCONNECT to the broker within a short bound (a broker counts a connection that ends
// without it as failed); then the process ends without waiting for anything else.
[[noreturn]] void EndAfterQuit(std::stop_source& cancel, link::DeviceLink* device_link) {
  const Context closing = Context().WithTimeout(link::kCloseWait);
  cancel.request_stop();
  if (device_link != nullptr) device_link->AwaitClose(closing);
  EndProcess(0);
}

// Rewrites the tray menu's two information items from the current state.
void RefreshTray(shell::Application& shell, const ServiceBinding& binding) {
  TrayLabels labels = TrayLabelsFor(binding.GetState());
  shell.SetTrayLabels(std::move(labels.status_item), std::move(labels.code_item));
}

// Emits "state" with the whole service state, then brings the tray labels up to date.
void EmitState(shell::Application& shell, const ServiceBinding& binding) {
  shell.Emit(shell::page_event::kState, ToJson(binding.GetState()));
  RefreshTray(shell, binding);
}

// The device-link options; its three callbacks carry link events to the service state, the
// pages and the tray.
link::Options DeviceLinkOptions(shell::Application& shell, ServiceBinding& binding) {
  return link::Options{
      .app_name = "valdry",
      .device_type = link::DeviceType{10},
      .logs = true,
      .actions = {std::make_shared<actions::Print>(), std::make_shared<actions::PlaceFile>(),
                  std::make_shared<actions::Notify>()},
      .broker = std::nullopt,
      .on_status =
          [&shell, &binding](const std::string& status) {
            binding.SetStatus(status);
            shell.Emit(shell::page_event::kStatus, Json(status));
            EmitState(shell, binding);
          },
      .on_claimed =
          [&shell, &binding](const std::string& first, const std::string& last) {
            binding.SetClaimed(first, last);
            shell.Emit(shell::page_event::kClaimed, Json(first + " " + last));
            EmitState(shell, binding);
          },
      .on_short_code =
          [&shell, &binding](const std::string& code) {
            binding.SetShortCode(code);
            shell.Emit(shell::page_event::kShortCode, Json(code));
            EmitState(shell, binding);
          },
  };
}

// The two background tasks. Both threads are owned here and never joined: once the shell
// returns, the process ends with _Exit (EndProcess) without waiting for them; only the device
// link's goodbye to the broker is given its short bound (AwaitClose). Nor is a running action
// cancelled: a cancelled handler would return, and its message would then be acknowledged as
// handled; left alone, the unacknowledged message comes again after the next start.
struct BackgroundTasks {
  std::thread device_link;
  std::thread updates;
};

BackgroundTasks StartBackgroundTasks(const Context& ctx, link::DeviceLink& device_link,
                                     shell::Application& shell, updater::Service& updates,
                                     ServiceBinding& binding) {
  return BackgroundTasks{
      .device_link = std::thread([&device_link, ctx] {
        if (auto ran = device_link.Run(ctx); !ran.ok() && !ran.error().Is(kErrCanceled)) {
          applog::Error("device link stopped", {{"err", ran.error()}});
        }
      }),
      .updates = std::thread([&shell, &updates, &binding, &device_link, ctx] {
        // No restart in the middle of an action: the link holds its messages meanwhile.
        MessagePause pause{
            .action_running = [&device_link] { return device_link.ActionRunning(); },
            .pause =
                [&device_link](const Context& wait, std::chrono::milliseconds bound) {
                  return device_link.PauseMessages(wait, bound);
                },
            .resume = [&device_link] { device_link.ResumeMessages(); },
        };
        RunAutoUpdater(
            ctx, shell, updates,
            [&binding](const updater::UpdateInfo& info) { binding.SetUpdate(info); },
            updater::SpawnReplacement, BuildUpdateMode(), std::move(pause));
      }),
  };
}

int Main() {
  PrepareShellSignals();

  // The log ring, the process-wide handler, the first record.
  auto ring = std::make_shared<applog::Buffer>(kLogRingCapacity);
  auto stdout_writer = std::make_shared<applog::TextWriter>(stdout, applog::Level::kInfo);
  applog::SetDefault(std::make_shared<applog::Handler>(stdout_writer, ring));
  applog::Info("starting", {{"version", Version()}});

  // A setting that a policy gives wrongly is one clear error, before anything uses the settings.
  if (auto settings = ReadSettings(); !settings.ok()) {
    Fatal(Error("settings: " + settings.error().Text()));
  }

  // The update service; it locates the executable now, before an update can move it.
  const std::unique_ptr<updater::Service> updates = updater::Service::New();

  // The service state.
  ServiceBinding binding(ring, sysinfo::Identity{});

  // A copy started by the update loop waits until the copy it replaces has ended and released
  // the single-instance guard; otherwise the guard would turn it away.
  if (auto waited = updater::WaitForPredecessor(Context()); !waited.ok()) {
    applog::Warn("previous process still running", {{"err", waited.error()}});
  }

  // One cancellation signal for the device-link and update tasks, and the device link once it
  // exists: what the end after a quit needs.
  std::stop_source cancel;
  link::DeviceLink* ending_link = nullptr;

  // The shell (windowed or headless) with the single-instance guard, the tray icon with its
  // menu and the hidden main window; the binding's methods are what the page may call. The end
  // of a Windows session may end the process as soon as the shell has answered it, so the end
  // after a quit runs there already (on this thread, inside the shell's run).
  auto created = CreateShell(shell::AppOptions{
      .name = "Valdry",
      .description = "ORVI companion service",
      .instance_id = GetSettings().instance_id,
      .on_second_instance = [] { applog::Info("second instance launched, focusing existing"); },
      .on_session_end = [&cancel, &ending_link] { EndAfterQuit(cancel, ending_link); },
      .service =
          shell::ExposedService{
              .get_state = [&binding] { return ToJson(binding.GetState()); },
              .get_logs = [&binding] { return binding.GetLogs(); },
          },
  });
  if (!created.ok()) Fatal(created.error());
  if (*created == nullptr) EndProcess(0);  // another copy runs and was told of this launch
  shell::Application& shell = **created;

  // The device link, attached to the binding, and its identity copied into the state.
  auto created_link = link::DeviceLink::New(DeviceLinkOptions(shell, binding));
  if (!created_link.ok()) Fatal(created_link.error());
  link::DeviceLink& device_link = **created_link;
  binding.Attach([&device_link] { return device_link.Store(); },
                 [&device_link] { return device_link.Node(); });
  binding.SetIdentity(device_link.Identity());
  ending_link = &device_link;

  // Every new log entry reaches the pages as a "log" event.
  ring->Subscribe([&shell](const applog::Entry& entry) {
    shell.Emit(shell::page_event::kLog, OrderedJson(entry));
  });

  const BackgroundTasks tasks =
      StartBackgroundTasks(Context(cancel.get_token()), device_link, shell, *updates, binding);

  // The first "state" event, then the shell until the application quits, then the end.
  EmitState(shell, binding);
  if (auto ran = shell.Run(); !ran.ok()) Fatal(ran.error());
  EndAfterQuit(cancel, &device_link);
}

}  // namespace
}  // namespace valdry::app

// Without arguments the agent; with them a command for the terminal (command_line.h).
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const valdry::app::CommandLine line = valdry::app::ParseCommandLine(args);
  if (line.kind == valdry::app::CommandLine::Kind::kRunAgent) return valdry::app::Main();
  if (line.kind == valdry::app::CommandLine::Kind::kHelperFetch) {
    // Standard output carries the outcome alone: anything logged goes to standard error.
    valdry::applog::SetDefault(
        std::make_shared<valdry::applog::TextWriter>(stderr, valdry::applog::Level::kInfo));
    return valdry::net::http::RunHelperFetch(std::span(args).subspan(1), stdout);
  }
  valdry::app::PrepareTerminal();
  const int status = valdry::app::RunTerminalCommand(line, valdry::GetSettings().instance_id);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
