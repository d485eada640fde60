// The update loop: checks the update server 15 s after start and then every 30 min, hands the
// outcome to the service state, and when a newer version is published installs it, starts the
// new executable and quits the application. A program whose folder this user cannot write
// (installed for all users) reports a newer version once instead, as a packaged one does.
//
// Threads: runAutoUpdater runs on a thread of its own (the update task) and makes every check
// there, the first one included; it returns once the context ends (a check under way ends
// with its requests).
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

// Runs until `ctx` ends.
void runAutoUpdater(const Context& ctx, shell::Application& application, updater::Service& service,
                    SetUpdate set_update, SpawnFunction spawn = updater::SpawnReplacement,
                    UpdateMode mode = BuildUpdateMode());

}  // namespace valdry::app
