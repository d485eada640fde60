#include "app/update_loop.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "applog/log.h"
#include "common/text.h"

namespace valdry::app {
namespace {

using Clock = Context::Clock;

// Between the last log line and quitting, so that the line reaches the output first.
constexpr std::chrono::milliseconds kQuitPause{500};

#ifdef VALDRY_TEST_HOOKS
std::optional<std::chrono::milliseconds> ParseMillis(std::string_view text) {
  long long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}
#endif

// Why a newer version is only reported: the package manager installs it, or the program was
// installed for all users and its folder is the administrator's (who deploys the next MSI).
constexpr std::string_view kPackagedReason = "installed by the package manager";
constexpr std::string_view kNotWritableReason = "installed for all users, folder not writable";

struct Loop {
  shell::Application& application;
  updater::Service& service;
  SetUpdate set_update;
  SpawnFunction spawn;
  UpdateMode mode;
  MessagePause pause;
  std::string_view reason;  // why kReportOnly only reports
  std::string reported;     // the newer version last reported as not applied
};

// Says once per version that a newer version exists and is not applied.
void ReportNotApplied(Loop& loop, const updater::UpdateInfo& info) {
  if (loop.reported == info.latest_version) return;
  applog::Info("update available, not applied", {{"current", info.current_version},
                                                 {"latest", info.latest_version},
                                                 {"reason", std::string(loop.reason)}});
  loop.reported = info.latest_version;
}

// Holds the device's messages until no action runs, at most GetActionWaitLimit(): the
// replacement never cuts an action short unless one outlasts the bound. False when the
// context ended first.
bool WaitForActions(const Context& ctx, Loop& loop, const updater::UpdateInfo& info) {
  if (!loop.pause.pause) return true;
  const auto limit = GetActionWaitLimit();
  if (loop.pause.action_running && loop.pause.action_running()) {
    applog::Info("update waits for the running action", {{"current", info.current_version},
                                                         {"latest", info.latest_version},
                                                         {"reason", "an action is running"},
                                                         {"limit", FormatMillis(limit)}});
  }
  auto finished = loop.pause.pause(ctx, limit);
  if (!finished) return false;
  if (!*finished) {
    applog::Warn("update goes ahead while an action runs", {{"current", info.current_version},
                                                            {"latest", info.latest_version},
                                                            {"waited", FormatMillis(limit)}});
  }
  return true;
}

// Takes messages again after a replacement that did not happen.
void Resume(Loop& loop) {
  if (loop.pause.resume) loop.pause.resume();
}

// One check: fetch the manifest, publish the outcome, and when a newer version exists
// download it, wait for the running action, install it, start it and quit (or, reporting
// only, say once that it is there). Every failure is logged and ends the check; the next
// tick retries. True once the new version runs and the application was told to quit: no
// check may follow then (a helper process started now could hold this program's instance
// guard until it execs, and the new version would take itself for a second copy).
bool RunCheck(const Context& ctx, Loop& loop) {
  auto newer = loop.service.CheckForUpdates(ctx);
  if (!newer) {
    // A refused manifest (its signature) names the version that stays.
    applog::Warn(
        "update check failed",
        {{"err", newer.error()}, {"current", loop.service.GetUpdateInfo().current_version}});
    return false;
  }
  const updater::UpdateInfo info = loop.service.GetUpdateInfo();
  if (loop.set_update) loop.set_update(info);
  if (!*newer) return false;

  if (loop.mode == UpdateMode::kReportOnly) {
    ReportNotApplied(loop, info);
    return false;
  }

  applog::Info("update available",
               {{"current", info.current_version}, {"latest", info.latest_version}});
  if (auto applied = loop.service.DownloadUpdate(ctx); !applied) {
    if (applied.error().Is(updater::kErrFolderNotWritable)) {
      // It will not become writable while this program runs: report from now on, instead of
      // an error at every check.
      applog::Info("update cannot be installed by this user", {{"err", applied.error()}});
      loop.mode = UpdateMode::kReportOnly;
      loop.reason = kNotWritableReason;
      ReportNotApplied(loop, info);
      return false;
    }
    applog::Error("apply update failed", {{"err", applied.error()},
                                          {"current", info.current_version},
                                          {"latest", info.latest_version}});
    return false;
  }
  if (!WaitForActions(ctx, loop, info)) {
    loop.service.DiscardUpdate();  // the program is ending
    return false;
  }
  if (auto installed = loop.service.InstallUpdate(); !installed) {
    applog::Error("apply update failed", {{"err", installed.error()},
                                          {"current", info.current_version},
                                          {"latest", info.latest_version}});
    Resume(loop);
    return false;
  }
  // The file at the executable's path is the new version now; start it from that path.
  if (auto spawned = loop.spawn(); !spawned) {
    applog::Error("spawn replacement failed", {{"err", spawned.error()},
                                               {"current", info.current_version},
                                               {"latest", info.latest_version}});
    Resume(loop);
    return false;
  }
  applog::Info("update applied, quitting");
  std::this_thread::sleep_for(kQuitPause);
  loop.application.Quit();
  return true;
}

}  // namespace

UpdateMode BuildUpdateMode() {
#ifdef VALDRY_PACKAGED
  return UpdateMode::kReportOnly;
#else
  return UpdateMode::kInstall;
#endif
}

std::chrono::milliseconds GetActionWaitLimit() {
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_UPDATE_ACTION_WAIT_MS")) {
    if (auto limit = ParseMillis(value)) return *limit;
  }
#endif
  return kActionWaitLimit;
}

UpdateDelays GetUpdateDelays() {
  UpdateDelays delays;
#ifdef VALDRY_TEST_HOOKS
  if (const char* value = std::getenv("VALDRY_TEST_UPDATE_DELAYS")) {
    const std::string_view text(value);
    const auto comma = text.find(',');
    if (comma != std::string_view::npos) {
      auto first = ParseMillis(text.substr(0, comma));
      auto period = ParseMillis(text.substr(comma + 1));
      if (first && period) delays = UpdateDelays{*first, *period};
    }
  }
#endif
  return delays;
}

void RunAutoUpdater(const Context& ctx, shell::Application& application, updater::Service& service,
                    SetUpdate set_update, SpawnFunction spawn, UpdateMode mode,
                    MessagePause pause) {
  const UpdateDelays delays = GetUpdateDelays();
  Loop loop{application, service,          std::move(set_update), std::move(spawn),
            mode,        std::move(pause), kPackagedReason,       {}};
  const auto start = Clock::now();

  if (!ctx.Sleep(delays.first)) return;
  if (RunCheck(ctx, loop)) return;

  // Later checks on a fixed grid of periods from the start. A tick that falls due while a
  // check runs fires as soon as the check ends; further missed ticks are dropped.
  auto tick = start + delays.period;
  while (true) {
    const auto now = Clock::now();
    if (tick > now) {
      if (!ctx.Sleep(tick - now)) return;
    } else if (ctx.Done()) {
      return;
    }
    if (RunCheck(ctx, loop)) return;
    const auto after = Clock::now();
    tick += delays.period;
    if (tick <= after) tick += ((after - tick) / delays.period) * delays.period;
  }
}

}  // namespace valdry::app
