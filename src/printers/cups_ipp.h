// The printer listing asked of the CUPS scheduler directly: one CUPS-Get-Printers request over
// IPP, the way cupsGetDests2 asks it, so that the first listing (on the way to "connected")
// does not load libcups and its dependencies. These are the pure pieces, without I/O: which
// server libcups would ask and whether this listing can ask it the same way, the request's
// bytes, the names in the answer, and what the lpoptions files make of them
// (cups_ipp_linux.cpp sends the request; list_linux.cpp falls back to libcups).
// Threads: any (no shared state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace valdry::printers::ipp {

// What libcups reads to choose its server and its user, gathered by the caller.
struct ClientSettings {
  std::optional<std::string> env_server;      // CUPS_SERVER
  std::optional<std::string> env_encryption;  // CUPS_ENCRYPTION
  std::optional<std::string> env_user;        // CUPS_USER
  std::optional<std::string> env_ipp_port;    // IPP_PORT
  std::string system_client_conf;             // <server root>/client.conf, empty when there is none
  std::string user_client_conf;               // ~/.cups/client.conf, empty when there is none
  bool default_socket_readable = false;       // the default local socket exists and may be read
  std::string account;  // the user's name as libcups finds it without settings
};

// The scheduler to ask: a local socket, or else the loopback addresses in the order to try.
struct Server {
  std::string socket_path;
  std::vector<std::string> addresses;  // numeric, "::1" or "127.0.0.1" style
  int port = 631;
  std::string user;  // requesting-user-name, as libcups sends it

  bool operator==(const Server&) const = default;
};

// The default local socket of the CUPS build the program runs with (Debian's).
inline constexpr std::string_view kDefaultSocket = "/run/cups/cups.sock";

// The server libcups would ask, with the precedence it applies (CUPS_SERVER, then the user's
// client.conf, then the system's, then the default socket when readable, else "localhost").
// An error names what this listing cannot do the same way (a server on another host, required
// encryption, an IPP version asked for): the listing must then be libcups's.
Result<Server> ChooseServer(const ClientSettings& settings);

// A CUPS-Get-Printers request (IPP 2.0) asking for the printer names only, with the user
// libcups names. No printer-type filter: cupsGetDests2 sends none for its own server.
std::string EncodeGetPrinters(std::string_view user, std::uint32_t request_id);

// The answers's printer names, in the order given: the first value of each printer group's
// "printer-name" when it is a name without language (the only form libcups takes); a group
// without one is skipped. "not found" is an empty list. An error for any other failed status,
// and for bytes that are not a whole IPP message (truncated, a length past the end, an
// extended tag, an attribute outside a group, no end tag).
Result<std::vector<std::string>> DecodePrinterNames(std::string_view message);

// The most bytes of an answer the listing reads (head and body).
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// The names cupsGetDests2 gives for the server's printers `server_names` once it has read the
// lpoptions files `lpoptions` (their contents, the system's first): a printer that the files
// name (case-insensitively, on "Dest" or "Default" lines, with or without an instance) is
// listed under each spelling those entries give it, instead of the server's; names the server
// does not have add nothing.
std::vector<std::string> ApplyLpoptions(const std::vector<std::string>& server_names,
                                        const std::vector<std::string>& lpoptions);

}  // namespace valdry::printers::ipp
