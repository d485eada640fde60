#include "printers/cups_ipp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::printers::ipp {
namespace {

using Names = std::vector<std::string>;

std::string U16(std::size_t n) {
  return {static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

std::string Attr(char tag, std::string_view name, std::string_view value) {
  return std::string(1, tag) + U16(name.size()) + std::string(name) + U16(value.size()) +
         std::string(value);
}

// An answer's first eight bytes: IPP 2.0, `status`, request 1.
std::string Header(std::uint16_t status = 0) {
  return std::string("\x02\x00", 2) + U16(status) + std::string("\x00\x00\x00\x01", 4);
}

const std::string kOperation = "\x01" + Attr('\x47', "attributes-charset", "utf-8") +
                               Attr('\x48', "attributes-natural-language", "en");

std::string Printer(std::string_view name) { return "\x04" + Attr('\x42', "printer-name", name); }

TEST(CupsIpp, RequestAsksForTheNamesAsTheUser) {
  const std::string want = std::string("\x02\x00\x40\x02\x00\x00\x00\x07", 8) + kOperation +
                           Attr('\x44', "requested-attributes", "printer-name") +
                           Attr('\x42', "requesting-user-name", "alice") + "\x03";
  EXPECT_EQ(EncodeGetPrinters("alice", 7), want);
}

TEST(CupsIpp, DecodesTheNamesOfThePrinterGroups) {
  const struct {
    const char* what;
    std::string message;
    Names want;
  } cases[] = {
      {"two printers",
       Header() + kOperation + Printer("Office") + Printer("PDF") + "\x03",
       {"Office", "PDF"}},
      {"no printers: not found", Header(0x0406) + kOperation + "\x03", {}},
      {"a success with a status of its own",
       Header(0x0001) + kOperation + Printer("A") + "\x03",
       {"A"}},
      {"more values and other attributes",
       Header() + kOperation + "\x04" +
           Attr('\x21', "printer-type", std::string("\x00\x00\x10\x04", 4)) +
           Attr('\x42', "printer-name", "Laser") + Attr('\x42', "", "second") +
           Attr('\x44', "printer-state-reasons", "none") + "\x03",
       {"Laser"}},
      {"a name with language is not taken",
       Header() + kOperation + "\x04" +
           Attr('\x36', "printer-name",
                std::string("\x00\x02"
                            "en"
                            "\x00\x05"
                            "Laser",
                            11)) +
           Printer("PDF") + "\x03",
       {"PDF"}},
      {"a group without a name is skipped",
       Header() + kOperation + "\x04" + Attr('\x44', "printer-state-reasons", "none") +
           Printer("PDF") + "\x03",
       {"PDF"}},
      {"a name ends at NUL",
       Header() + kOperation + Printer(std::string("Ab\0cd", 5)) + "\x03",
       {"Ab"}},
      {"names in other groups are not printers",
       Header() + kOperation + Attr('\x42', "printer-name", "op") + "\x02" +
           Attr('\x42', "printer-name", "job") + Printer("P") + "\x03",
       {"P"}},
      {"an out-of-band value is skipped",
       Header() + kOperation + "\x04" + Attr('\x13', "printer-name", "") + Printer("P") + "\x03",
       {"P"}},
      {"bytes after the end are a document",
       Header() + kOperation + Printer("P") + "\x03junk",
       {"P"}},
  };
  for (const auto& c : cases) {
    auto names = DecodePrinterNames(c.message);
    ASSERT_TRUE(names.ok()) << c.what << ": " << names.error().Text();
    EXPECT_EQ(*names, c.want) << c.what;
  }
}

TEST(CupsIpp, RefusesFailuresAndMalformedAnswers) {
  const std::string whole = Header() + kOperation + Printer("Office") + "\x03";
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"empty", ""},
      {"short header", Header().substr(0, 7)},
      {"no end tag", whole.substr(0, whole.size() - 1)},
      {"a value cut short", whole.substr(0, whole.size() - 3)},
      {"a name length past the end", Header() + "\x04\x42\xff\xff"
                                                "printer-name"},
      {"a value length past the end",
       Header() + "\x04" + "\x42" + U16(12) + "printer-name" + U16(60000) + "x" + "\x03"},
      {"an attribute before any group", Header() + Attr('\x42', "printer-name", "P") + "\x03"},
      {"an extra value first", Header() + "\x04" + Attr('\x42', "", "P") + "\x03"},
      {"an extended tag", Header() + "\x04\x7f" + std::string(4, '\0') + "\x03"},
      {"a reserved delimiter", Header() + std::string(1, '\0') + "\x03"},
      {"a failed status", Header(0x0400) + kOperation + Printer("P") + "\x03"},
      {"forbidden", Header(0x0401) + kOperation + "\x03"},
      {"a server error", Header(0x0500) + kOperation + "\x03"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodePrinterNames(c.message).ok()) << c.what;
  }
  // Every cut of a whole answer before its end tag is refused, never read past.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(DecodePrinterNames(whole.substr(0, size)).ok()) << size;
  }
}

// A change to the settings of a user "me" with nothing set.
using Edit = void (*)(ClientSettings&);

ClientSettings Settings(Edit edit) {
  ClientSettings settings;
  settings.account = "me";
  edit(settings);
  return settings;
}

TEST(CupsIpp, ChoosesTheServerLibcupsWouldAsk) {
  const auto socket = [](std::string path) {
    return Server{.socket_path = std::move(path), .addresses = {}, .port = 631, .user = "me"};
  };
  const auto tcp = [](std::vector<std::string> addresses, int port, std::string user = "me") {
    return Server{.socket_path = {},
                  .addresses = std::move(addresses),
                  .port = port,
                  .user = std::move(user)};
  };
  const Server localhost = tcp({"::1", "127.0.0.1"}, 631);
  const struct {
    const char* what;
    Edit edit;
    Server want;
  } cases[] = {
      {"the default socket", [](ClientSettings& s) { s.default_socket_readable = true; },
       socket("/run/cups/cups.sock")},
      {"no socket: localhost", [](ClientSettings&) {}, localhost},
      {"IPP_PORT for localhost", [](ClientSettings& s) { s.env_ipp_port = "8631"; },
       tcp({"::1", "127.0.0.1"}, 8631)},
      {"an IPP_PORT that is no number", [](ClientSettings& s) { s.env_ipp_port = "x"; }, localhost},
      {"CUPS_SERVER, an address and port",
       [](ClientSettings& s) {
         s.env_server = "127.0.0.1:40631";
         s.default_socket_readable = true;
       },
       tcp({"127.0.0.1"}, 40631)},
      {"CUPS_SERVER, a socket", [](ClientSettings& s) { s.env_server = "/tmp/c.sock"; },
       socket("/tmp/c.sock")},
      {"an empty CUPS_SERVER clears the files'",
       [](ClientSettings& s) {
         s.env_server = "";
         s.system_client_conf = "ServerName /tmp/other.sock\n";
         s.default_socket_readable = true;
       },
       socket("/run/cups/cups.sock")},
      {"the user's client.conf over the system's",
       [](ClientSettings& s) {
         s.system_client_conf = "ServerName /tmp/system.sock\n";
         s.user_client_conf = "# mine\n  servername   /tmp/user.sock  \n";
       },
       socket("/tmp/user.sock")},
      {"the system's client.conf",
       [](ClientSettings& s) { s.system_client_conf = "ServerName LOCALHOST\n"; }, localhost},
      {"IPv6 loopback with a port", [](ClientSettings& s) { s.env_server = "[::1]:631"; },
       tcp({"::1"}, 631)},
      {"the user from CUPS_USER",
       [](ClientSettings& s) {
         s.env_user = "bob";
         s.user_client_conf = "User carol\n";
       },
       tcp({"::1", "127.0.0.1"}, 631, "bob")},
      {"the user from client.conf", [](ClientSettings& s) { s.user_client_conf = "User carol\n"; },
       tcp({"::1", "127.0.0.1"}, 631, "carol")},
      {"encryption if requested", [](ClientSettings& s) { s.env_encryption = "IfRequested"; },
       localhost},
      {"a ServerName without value is no setting",
       [](ClientSettings& s) {
         s.system_client_conf = "ServerName\n";
         s.default_socket_readable = true;
       },
       socket("/run/cups/cups.sock")},
  };
  for (const auto& c : cases) {
    auto server = ChooseServer(Settings(c.edit));
    ASSERT_TRUE(server.ok()) << c.what << ": " << server.error().Text();
    EXPECT_EQ(*server, c.want) << c.what;
  }
}

TEST(CupsIpp, LeavesOtherServersAndSettingsToLibcups) {
  const struct {
    const char* what;
    Edit edit;
  } cases[] = {
      {"another host", [](ClientSettings& s) { s.env_server = "printserver.example:631"; }},
      {"another host in client.conf",
       [](ClientSettings& s) { s.user_client_conf = "ServerName 192.168.1.5\n"; }},
      {"a host named in the system's file",
       [](ClientSettings& s) { s.system_client_conf = "ServerName cups.lan\n"; }},
      {"an IPP version", [](ClientSettings& s) { s.env_server = "localhost/version=1.1"; }},
      {"\"::1\" is the host \"::\" port 1 to libcups",
       [](ClientSettings& s) { s.env_server = "::1"; }},
      {"encryption required",
       [](ClientSettings& s) {
         s.env_encryption = "Required";
         s.default_socket_readable = true;
       }},
      {"encryption always in client.conf",
       [](ClientSettings& s) {
         s.user_client_conf = "Encryption Always\n";
         s.default_socket_readable = true;
       }},
      {"a port out of range", [](ClientSettings& s) { s.env_server = "localhost:70000"; }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ChooseServer(Settings(c.edit)).ok()) << c.what;
  }
}

// What cupsGetDests2 made of these lpoptions files against a private cupsd (libcups 2.4).
TEST(CupsIpp, LpoptionsSpellingsReplaceTheServers) {
  const Names server{"backup_pdf", "Office_PDF", "Team"};
  const struct {
    const char* what;
    std::vector<std::string> files;
    Names want;
  } cases[] = {
      {"no files", {}, server},
      {"empty files", {"", ""}, server},
      {"an instance, the same spelling",
       {"Dest Office_PDF/draft copies=2\n"},
       {"backup_pdf", "Office_PDF", "Office_PDF", "Team"}},
      {"instances in other spellings, a missing printer, a default",
       {"", "Dest office_pdf/draft copies=2\nDest OFFICE_PDF/x\nDest Nope/y\nDefault team\n"},
       {"backup_pdf", "office_pdf", "office_pdf", "OFFICE_PDF", "team"}},
      {"the system's file first, then the user's",
       {"Dest TEAM\n", "Dest team/b\n# Dest BACKUP_PDF\n"},
       {"backup_pdf", "Office_PDF", "TEAM", "team"}},
      {"the same instance again adds nothing",
       {"Dest team/a\nDest TEAM/A\nDest Team\n"},
       {"backup_pdf", "Office_PDF", "team", "team"}},
      {"other keywords and empty values", {"Option x\nDest\nDefault   \n"}, server},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyLpoptions(server, c.files), c.want) << c.what;
}

}  // namespace
}  // namespace valdry::printers::ipp
