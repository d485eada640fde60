// Starting the freshly installed executable, and the hand-over that lets it take over from the
// process that started it: the old process still holds the single-instance guard when the new
// one starts, so the new one first waits for the old one to end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace valdry::updater {

// Environment variable that carries the starting process's id to its replacement.
inline constexpr std::string_view kReplacesPidVariable = "VALDRY_REPLACES_PID";

// How long a replacement waits for its predecessor to end.
inline constexpr std::chrono::seconds kPredecessorWaitLimit{30};

// Starts the executable at ExecutablePath() with this process's arguments after the program
// name, this process's standard output and error, no standard input, the inherited environment
// (plus kReplacesPidVariable) and working directory; does not wait for it. Errors:
// "locate executable: ..." or the start error.
Result<void> SpawnReplacement();

// When kReplacesPidVariable is set: removes it from the environment (so that later children do
// not inherit it) and waits until that process has ended, at most `limit`. Returns at once
// otherwise. Errors: the process still runs after `limit`, or the context ended. On Windows,
// once that process has ended, deletes its old image (OldFilePath), which it could not delete.
Result<void> WaitForPredecessor(const Context& ctx,
                                Context::Clock::duration limit = kPredecessorWaitLimit);

// Shared by the platform files (and tested everywhere):

// A process id in decimal, or nothing for anything else (signs, blanks, zero, overflow).
std::optional<long long> ParsePid(std::string_view text);

// `environment` ("NAME=value" entries) without any kReplacesPidVariable entry, plus that
// variable set to `pid`. Names compare without letter case, as Windows does.
std::vector<std::string> ReplacementEnvironment(const std::vector<std::string>& environment,
                                                long long pid);

}  // namespace valdry::updater
