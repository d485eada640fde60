/*
 * Runs ParseCommandLine over a table of argument lists and compares each returned CommandLine with
 * the one expected, then checks the help text. The arguments come without the program's name, so
 * the empty list stands for running the agent. Fields that a row leaves out are expected at their
 * defaults, and the wording of each usage error is part of the comparison.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::app {
namespace {

using Kind = CommandLine::Kind;

struct Case {
  // Views of string literals, which live as long as the program, so a row can hold them without
  // copies.
  std::vector<std::string_view> args;
  CommandLine want;
};

// Expects no option flags beside the error, even where valid options were given too, as in status
// --json --banner.
CommandLine Usage(std::string error) { return {.kind = Kind::kUsageError, .error = error}; }

TEST(CommandLine, ReadsEveryCommandAndOption) {
  const Case cases[] = {
      {{}, {.kind = Kind::kRunAgent}},
      {{"status"}, {.kind = Kind::kStatus}},
      {{"status", "--json"}, {.kind = Kind::kStatus, .json = true}},
      {{"status", "--banner"}, {.kind = Kind::kStatus, .banner = true}},
      {{"logs"}, {.kind = Kind::kLogs}},
      {{"logs", "-f"}, {.kind = Kind::kLogs, .follow = true}},
      {{"logs", "--follow", "--json"}, {.kind = Kind::kLogs, .json = true, .follow = true}},
      {{"logs", "--json", "-f"}, {.kind = Kind::kLogs, .json = true, .follow = true}},
      {{"--version"}, {.kind = Kind::kVersion}},
      {{"--helper-fetch", "https://updates.test/version.json", "1024"},
       {.kind = Kind::kHelperFetch}},
      {{"version"}, {.kind = Kind::kVersion}},
      {{"--help"}, {.kind = Kind::kHelp}},
      {{"-h"}, {.kind = Kind::kHelp}},
      {{"help"}, {.kind = Kind::kHelp}},
      {{"status", "--help"}, {.kind = Kind::kHelp}},
      {{"logs", "-f", "-h"}, {.kind = Kind::kHelp}},
      // Usage errors: each names what is wrong.
      {{"stat"}, Usage("unknown command \"stat\"")},
      {{"--helper-fetch", "https://updates.test/"}, Usage("the helper takes a URL and a size")},
      {{"--json"}, Usage("unknown command \"--json\"")},
      {{""}, Usage("unknown command \"\"")},
      {{"status", "-f"}, Usage("unknown option \"-f\" for status")},
      {{"logs", "--banner"}, Usage("unknown option \"--banner\" for logs")},
      {{"status", "--json", "--banner"}, Usage("--banner and --json exclude each other")},
      {{"status", "extra"}, Usage("unknown option \"extra\" for status")},
      {{"--version", "status"}, Usage("unexpected argument \"status\"")},
      {{"--help", "x"}, Usage("unexpected argument \"x\"")},
      {{"STATUS"}, Usage("unknown command \"STATUS\"")},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets set off each argument in a failure message: an empty argument shows as [], an
    // empty list as nothing.
    for (auto arg : c.args) shown += " [" + std::string(arg) + "]";
    EXPECT_EQ(ParseCommandLine(c.args), c.want) << "args:" << shown;
  }
}

// The help names every command and every setting; a usage error shows its first lines.
TEST(CommandLine, HelpListsTheCommandsAndTheSettings) {
  const std::string help = HelpText();
  for (const char* word :
       {"status", "--json", "--banner", "logs", "-f", "--version", "--help", "VALDRY_BROKER_URL",
        "VALDRY_BROKER_HOST", "VALDRY_BROKER_PORT", "VALDRY_INIT_HOST", "VALDRY_UPDATE_HOST",
        "VALDRY_CA_FILE", "VALDRY_INSTANCE_ID", "VALDRY_HEADLESS", "XDG_DATA_HOME"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  // rfind with position 0 can match at the very start only, so 0 means that the help begins with
  // the usage text.
  EXPECT_EQ(help.rfind(UsageText(), 0), 0u);
  EXPECT_EQ(UsageText().rfind("Usage: valdry", 0), 0u);
}

}  // namespace
}  // namespace valdry::app
