// The update loop: checks the update server 15 s after start and then every 30 min, hands the
// outcome to the service state, and when a newer version is published downloads it, waits
// until no action runs (the device link takes no new message meanwhile, at most
// kActionWaitLimit), installs it, starts the new executable and quits the application. A
// program whose folder this user cannot write (installed for all users) reports a newer
// version once instead, as a packaged one does.
//
// Threads: RunAutoUpdater runs on a thread of its own (the update task) and makes every check
// there, the first one included, and calls the MessagePause there; it returns once the
// context ends (a check under way ends with its requests), or once it has started the new
// version and told the application to quit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "shell/shell.h"
#include "updater/restart.h"
#include "updater/service.h"

namespace valdry::app {

// Receives every successful check's outcome (start-up connects it to the service state).
using SetUpdate = std::function<void(const updater::UpdateInfo& info)>;

// Starts the installed executable (updater::SpawnReplacement; a fake in tests).
using SpawnFunction = std::function<Result<void>()>;

// What the device link does around an installation (start-up binds it to link::DeviceLink; a fake
// in tests; empty: nothing to wait for).
struct MessagePause {
  std::function<bool()> action_running;  // an action is being handled now
  // Takes no new message and waits for the running action and its acknowledgement, at most
  // the bound: true when it finished, false when the bound ran out; the context's error.
  std::function<Result<bool>(const Context& ctx, std::chrono::milliseconds bound)> pause;
  std::function<void()> resume;  // takes messages again (the installation failed)
};

// How long a downloaded update waits for a running action before it is installed anyway.
inline constexpr std::chrono::minutes kActionWaitLimit{10};

// kActionWaitLimit; builds with test hooks (not the release build) take milliseconds from
// VALDRY_TEST_UPDATE_ACTION_WAIT_MS when it is set.
std::chrono::milliseconds GetActionWaitLimit();

struct UpdateDelays {
  std::chrono::milliseconds first{std::chrono::seconds(15)};
  std::chrono::milliseconds period{std::chrono::minutes(30)};
};

// What the loop does with a newer version: install it over the executable and restart into it,
// or only report it. A program installed by the package manager must not replace its own file
// behind the package manager's back: it reports (once per version) and leaves the update to it.
enum class UpdateMode { kInstall, kReportOnly };

// kReportOnly in a build made for a distribution package (CMake VALDRY_PACKAGED), else kInstall.
UpdateMode BuildUpdateMode();

// The delays of the loop: 15 s and 30 min. Builds with test hooks (not the release build)
// take "<first ms>,<period ms>" from VALDRY_TEST_UPDATE_DELAYS when it is set.
UpdateDelays GetUpdateDelays();

// Runs until `ctx` ends, or until the application was told to quit for the new version.
void RunAutoUpdater(const Context& ctx, shell::Application& application, updater::Service& service,
                    SetUpdate set_update, SpawnFunction spawn = updater::SpawnReplacement,
                    UpdateMode mode = BuildUpdateMode(), MessagePause pause = {});

}  // namespace valdry::app
