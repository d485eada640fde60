// The program's command line: no arguments runs the agent; a command asks the running agent
// of this user (`status`, `logs`) or prints what the program knows by itself (`--version`,
// `--help`). Parsing and the help are pure, for the table tests.
// Threads: any.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace valdry::app {

struct CommandLine {
  // kHelperFetch: the program started by itself to make one HTTP request
  // (net/http/process_client.h), not a command for people.
  enum class Kind { kRunAgent, kStatus, kLogs, kVersion, kHelp, kUsageError, kHelperFetch };
  Kind kind = Kind::kRunAgent;
  bool json = false;    // status, logs: JSON instead of text
  bool banner = false;  // status: the claim code as the console's large banner
  bool follow = false;  // logs: go on with new records until interrupted
  std::string error;    // kUsageError: what is wrong, one line

  bool operator==(const CommandLine&) const = default;
};

// Exit statuses of the commands.
inline constexpr int kExitConnected = 0;
inline constexpr int kExitNotRunning = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotConnected = 3;

// Reads the arguments after the program's name.
CommandLine ParseCommandLine(std::span<const std::string_view> args);

// The whole help (`valdry --help`); its first lines are also what a usage error shows.
std::string HelpText();
// The help's first lines: the usage and the commands, without the settings.
std::string UsageText();

}  // namespace valdry::app
