#include "app/command_line.h"

#include "net/http/process_client.h"

namespace valdry::app {
namespace {

constexpr std::string_view kUsage =
    "Usage: valdry [command] [options]\n"
    "\n"
    "Without a command, runs the agent: the tray icon and its windows when there is a\n"
    "display, headless otherwise. The commands ask the agent running for this user:\n"
    "\n"
    "  status [--json] [--banner]  connection, claim code, claimer, device, version, update,\n"
    "                              broker node and system, as its window shows them;\n"
    "                              --banner shows the claim code large, --json as one object.\n"
    "                              Exit status: 0 connected, 3 running but not connected,\n"
    "                              1 not running, 2 a usage error.\n"
    "  logs [-f] [--json]          its recent log records; -f (--follow) goes on with new ones\n"
    "                              until Ctrl-C; --json one JSON record per line.\n"
    "  --version                   the program's version\n"
    "  --help                      this help\n";

constexpr std::string_view kSettings =
    "\n"
    "Settings are environment variables (normally none is set):\n"
    "  VALDRY_BROKER_URL    the broker: mqtt://host[:port], mqtts://..., wss://...[/path]\n"
    "  VALDRY_BROKER_HOST   the broker's host when VALDRY_BROKER_URL is unset\n"
    "  VALDRY_BROKER_PORT   its port\n"
    "  VALDRY_INIT_HOST     host[:port] of the device-initialisation endpoint\n"
    "  VALDRY_UPDATE_HOST   host[:port] of the update server\n"
    "  VALDRY_CA_FILE       extra PEM trust anchors for HTTPS and the broker's TLS\n"
    "  VALDRY_INSTANCE_ID   the single-instance identifier (also names the agent the\n"
    "                       commands ask)\n"
    "  VALDRY_HEADLESS      1 runs the agent without tray icon and windows\n"
    "  XDG_DATA_HOME        moves the credential file (Linux)\n"
    "On Windows the VALDRY_ settings may also come by policy, under\n"
    "HKLM or HKCU \\SOFTWARE\\Policies\\Orvi\\Valdry.\n";

CommandLine Usage(std::string error) {
  return CommandLine{.kind = CommandLine::Kind::kUsageError, .error = std::move(error)};
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) return CommandLine{};
  const std::string_view command = args.front();
  const auto options = args.subspan(1);
  if (IsHelp(command)) {
    if (!options.empty()) return Usage("unexpected argument \"" + std::string(options[0]) + "\"");
    return CommandLine{.kind = CommandLine::Kind::kHelp};
  }
  if (command == net::http::kHelperFetchArg) {
    if (options.size() != 2) return Usage("the helper takes a URL and a size");
    return CommandLine{.kind = CommandLine::Kind::kHelperFetch};
  }
  if (command == "--version" || command == "version") {
    if (!options.empty()) return Usage("unexpected argument \"" + std::string(options[0]) + "\"");
    return CommandLine{.kind = CommandLine::Kind::kVersion};
  }
  CommandLine line;
  if (command == "status") {
    line.kind = CommandLine::Kind::kStatus;
  } else if (command == "logs") {
    line.kind = CommandLine::Kind::kLogs;
  } else {
    return Usage("unknown command \"" + std::string(command) + "\"");
  }
  for (std::string_view option : options) {
    if (IsHelp(option)) return CommandLine{.kind = CommandLine::Kind::kHelp};
    if (option == "--json") {
      line.json = true;
    } else if (option == "--banner" && line.kind == CommandLine::Kind::kStatus) {
      line.banner = true;
    } else if ((option == "-f" || option == "--follow") && line.kind == CommandLine::Kind::kLogs) {
      line.follow = true;
    } else {
      return Usage("unknown option \"" + std::string(option) + "\" for " + std::string(command));
    }
  }
  if (line.json && line.banner) return Usage("--banner and --json exclude each other");
  return line;
}

std::string UsageText() { return std::string(kUsage); }

std::string HelpText() { return std::string(kUsage) + std::string(kSettings); }

}  // namespace valdry::app
