/*
 * Works out which CUPS scheduler to ask for its printers, builds the request and reads the answer,
 * all on strings handed in by the caller. ChooseServer merges configuration texts and environment
 * values into a socket path or loopback addresses, EncodeGetPrinters takes the user it picked,
 * DecodePrinterNames turns the reply into names, and ApplyLpoptions respells those from the
 * lpoptions texts. ConfLines serves both ends, since client.conf and lpoptions are split into
 * lines the same way. The functions share no state.
 */
#include "printers/cups_ipp.h"

#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace valdry::printers::ipp {
namespace {

// IPP tags (RFC 8010, 3.5) and the operation and status codes used here.
constexpr std::uint8_t kOperationGroup = 0x01;
constexpr std::uint8_t kEndOfAttributes = 0x03;
constexpr std::uint8_t kPrinterGroup = 0x04;
constexpr std::uint8_t kFirstValueTag = 0x10;
constexpr std::uint8_t kExtensionTag = 0x7f;
constexpr std::uint8_t kKeyword = 0x44;
constexpr std::uint8_t kNameWithoutLanguage = 0x42;
constexpr std::uint8_t kCharset = 0x47;
constexpr std::uint8_t kNaturalLanguage = 0x48;
constexpr std::uint16_t kCupsGetPrinters = 0x4002;
constexpr std::uint16_t kLastSuccessStatus = 0x00ff;
constexpr std::uint16_t kNotFoundStatus = 0x0406;

bool SameAscii(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// One "keyword value" line of a CUPS configuration file, read as libcups reads them: a '#'
// not escaped by a backslash starts a comment, the keyword ends at white space, the value is
// the rest without the white space around it (empty when there is none).
struct ConfLine {
  std::string keyword;
  std::string value;
};

// For example, "ServerName a\#b # old" gives the keyword "ServerName" and the value "a#b"; blank
// and comment-only lines give no entry.
std::vector<ConfLine> ConfLines(std::string_view text) {
  std::vector<ConfLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string line;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '#') {
        line += '#';
        ++i;
      } else if (raw[i] == '#') {
        break;
      } else {
        line += raw[i];
      }
    }
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    const auto space = trimmed.find_first_of(" \t\r\f\v");
    ConfLine parsed{std::string(trimmed.substr(0, space)), {}};
    if (space != std::string_view::npos) parsed.value = TrimSpace(trimmed.substr(space));
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The last value of `keyword` in the client.conf text, if any line sets one.
void ReadSetting(std::string_view conf, std::string_view keyword, std::optional<std::string>& out) {
  for (const ConfLine& line : ConfLines(conf)) {
    // A later match overwrites an earlier one, and without a match out keeps what it had, which
    // lets ChooseServer call this for the system's file and then the user's. A keyword without a
    // value clears nothing.
    if (!line.value.empty() && SameAscii(line.keyword, keyword)) out = line.value;
  }
}

bool IsPort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535;
}

// A dotted-quad IPv4 address in 127.0.0.0/8 (what libcups counts as this machine).
bool IsLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    if (parts++ == 0) first = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

void AppendU16(std::string& out, std::size_t value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

// Writes tag, name length, name, value length, value: "attributes-charset" with "utf-8" gives the
// tag, 0x00 0x12, the 18 name bytes, 0x00 0x05 and the 5 value bytes.
void AppendAttribute(std::string& out, std::uint8_t tag, std::string_view name,
                     std::string_view value) {
  out += static_cast<char>(tag);
  AppendU16(out, name.size());
  out += name;
  AppendU16(out, value.size());
  out += value;
}

// Reads the message front to back; every read checks the bytes left first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // The view handed out points into the caller's message and is good only as long as that is. When
  // too few bytes are left, nothing is consumed and out stays as it was.
  bool Take(std::size_t n, std::string_view& out) {
    if (bytes_.size() < n) return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  bool U8(std::uint8_t& out) {
    std::string_view b;
    if (!Take(1, b)) return false;
    out = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool U16(std::uint16_t& out) {
    std::string_view b;
    if (!Take(2, b)) return false;
    out = static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) |
                                     static_cast<std::uint8_t>(b[1]));
    return true;
  }

 private:
  std::string_view bytes_;
};

struct LpoptionsEntry {
  std::string name;
  std::optional<std::string> instance;
};

bool SameEntry(const LpoptionsEntry& e, std::string_view name,
               const std::optional<std::string>& instance) {
  // No instance and an empty instance are different: "office" does not match "office/".
  if (!SameAscii(e.name, name) || e.instance.has_value() != instance.has_value()) return false;
  return !instance || SameAscii(*e.instance, *instance);
}

}  // namespace

Result<Server> ChooseServer(const ClientSettings& settings) {
  // The later source wins: the system's client.conf, the user's, then the environment (an
  // empty variable clears what the files said).
  std::optional<std::string> server;
  std::optional<std::string> encryption;
  std::optional<std::string> user;
  for (const std::string* conf : {&settings.system_client_conf, &settings.user_client_conf}) {
    ReadSetting(*conf, "ServerName", server);
    ReadSetting(*conf, "Encryption", encryption);
    ReadSetting(*conf, "User", user);
  }
  // Tested for presence, not content: CUPS_SERVER set to nothing replaces a ServerName from the
  // files and then counts as no server below.
  if (settings.env_server) server = settings.env_server;
  if (settings.env_encryption) encryption = settings.env_encryption;
  if (settings.env_user) user = settings.env_user;

  if (encryption && (SameAscii(*encryption, "always") || SameAscii(*encryption, "required"))) {
    return Error("CUPS server asked for with encryption");
  }
  Server chosen;
  chosen.user = user && !user->empty() ? *user : settings.account;
  if (!server || server->empty()) {
    if (settings.default_socket_readable) {
      chosen.socket_path = kDefaultSocket;
      return chosen;
    }
    // Goes through the port and address steps below like a configured name, so IPP_PORT applies
    // here as well.
    server = "localhost";
  }
  if (server->front() == '/') {
    chosen.socket_path = *server;
    return chosen;
  }
  std::string_view host = *server;
  if (host.find('/') != std::string_view::npos) {
    return Error("CUPS server named with options: " + *server);
  }
  std::optional<std::string> port;
  // A port needs a digit after the last colon and no ']' after that colon. "localhost:8631" splits
  // into "localhost" and 8631; in "[::1]" the last colon lies inside the brackets, so the host
  // stays whole; "[::1]:8631" splits after the bracket. A port given here wins over IPP_PORT.
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos &&
      colon + 1 < host.size() && host[colon + 1] >= '0' && host[colon + 1] <= '9') {
    port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  } else if (settings.env_ipp_port) {
    // libcups's own rule: a value that is not a positive number means the default port.
    port = std::atoi(settings.env_ipp_port->c_str()) > 0 ? *settings.env_ipp_port : "631";
  }
  if (port) {
    // Still needed after the atoi test on IPP_PORT: "8631x" passes that test as 8631 but is
    // refused here. Past this check the atoi below cannot overflow or give zero.
    if (!IsPort(*port)) return Error("CUPS server's port not understood: " + *server);
    chosen.port = std::atoi(port->c_str());
  }
  if (SameAscii(host, "localhost")) {
    chosen.addresses = {"::1", "127.0.0.1"};
  } else if (host == "[::1]") {
    chosen.addresses = {"::1"};
  } else if (IsLoopbackV4(host)) {
    chosen.addresses = {std::string(host)};
  } else {
    return Error("CUPS server on another host: " + *server);
  }
  return chosen;
}

std::string EncodeGetPrinters(std::string_view user, std::uint32_t request_id) {
  std::string out;
  out += '\x02';  // IPP 2.0, as libcups speaks to its own server
  out += '\x00';
  AppendU16(out, kCupsGetPrinters);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((request_id >> shift) & 0xff);
  }
  out += static_cast<char>(kOperationGroup);
  // IPP requires the charset and then the natural language to be the first two attributes of the
  // operation group, so these stay in front.
  AppendAttribute(out, kCharset, "attributes-charset", "utf-8");
  AppendAttribute(out, kNaturalLanguage, "attributes-natural-language", "en");
  AppendAttribute(out, kKeyword, "requested-attributes", "printer-name");
  AppendAttribute(out, kNameWithoutLanguage, "requesting-user-name", user);
  out += static_cast<char>(kEndOfAttributes);
  return out;
}

Result<std::vector<std::string>> DecodePrinterNames(std::string_view message) {
  const Error truncated("IPP answer truncated");
  Reader in(message);
  std::uint16_t version = 0;
  std::uint16_t status = 0;
  std::string_view request_id;
  if (!in.U16(version) || !in.U16(status) || !in.Take(4, request_id)) return truncated;
  // The not-found status is let through to the loop, so its message must still be whole; with no
  // printer group in it the result is empty.
  if (status > kLastSuccessStatus && status != kNotFoundStatus) {
    return Error(fmt::format("CUPS-Get-Printers failed: IPP status 0x{:04x}", status));
  }
  std::vector<std::string> names;
  std::uint8_t group = 0;  // none yet
  bool has_attribute = false;
  std::optional<std::string> name;  // the current printer group's
  while (true) {
    std::uint8_t tag = 0;
    if (!in.U8(tag)) return truncated;
    if (tag < kFirstValueTag) {
      // A group has no end mark of its own: the next tag below 0x10 closes it. For two printers,
      // the second 0x04 stores the first's name and the end tag stores the second's. The exchange
      // empties name, so a following group without one does not repeat it.
      if (group == kPrinterGroup && name) names.push_back(*std::exchange(name, std::nullopt));
      if (tag == kEndOfAttributes) return names;
      // Zero stands for "no group yet" in group, so it must not be stored there as a tag.
      if (tag == 0) return Error("IPP answer has a reserved tag");
      group = tag;
      // Otherwise a nameless value at the start of this group would pass as belonging to the
      // previous group's attribute.
      has_attribute = false;
      continue;
    }
    if (tag == kExtensionTag) return Error("IPP answer has an extended tag");
    if (group == 0) return Error("IPP answer has an attribute outside a group");
    std::uint16_t name_length = 0;
    std::uint16_t value_length = 0;
    std::string_view attribute;
    std::string_view value;
    if (!in.U16(name_length) || !in.Take(name_length, attribute) || !in.U16(value_length) ||
        !in.Take(value_length, value)) {
      return truncated;
    }
    if (attribute.empty()) {  // one more value of the attribute before
      if (!has_attribute) return Error("IPP answer has a value without an attribute");
      // Its bytes are already consumed, so skipping it keeps the first value as the printer's name
      // and leaves the reader at the next tag.
      continue;
    }
    has_attribute = true;
    if (group == kPrinterGroup && attribute == "printer-name" && tag == kNameWithoutLanguage) {
      // libcups keeps names as C strings: a name ends at its first NUL.
      name = std::string(value.substr(0, value.find('\0')));
    }
  }
}

std::vector<std::string> ApplyLpoptions(const std::vector<std::string>& server_names,
                                        const std::vector<std::string>& lpoptions) {
  // The entries as libcups adds them (cupsAddDest): one per name and instance, matched
  // without regard to ASCII case; a named instance also adds its printer's entry when the
  // printer has none yet. Each keeps the spelling of the line that added it.
  std::vector<LpoptionsEntry> entries;
  const auto add = [&](const std::string& name, const std::optional<std::string>& instance) {
    for (const auto& e : entries) {
      if (SameEntry(e, name, instance)) return;
    }
    entries.push_back({name, instance});
  };
  for (const std::string& file : lpoptions) {
    for (const ConfLine& line : ConfLines(file)) {
      if (line.value.empty() ||
          !(SameAscii(line.keyword, "Dest") || SameAscii(line.keyword, "Default"))) {
        continue;
      }
      const std::string_view value = line.value;
      const auto name_end = value.find_first_of("/ \t\r\f\v");
      const std::string name(value.substr(0, name_end));
      std::optional<std::string> instance;
      // "Office/draft sides=x" gives the name "Office" and the instance "draft"; "Office sides=x"
      // stops at the space and has no instance; "Office/" has an empty one.
      if (name_end != std::string_view::npos && value[name_end] == '/') {
        const std::string_view rest = value.substr(name_end + 1);
        instance = std::string(rest.substr(0, rest.find_first_of(" \t\r\f\v")));
      }
      if (instance) add(name, std::nullopt);
      add(name, instance);
    }
  }
  std::vector<std::string> names;
  for (const std::string& server_name : server_names) {
    bool named = false;
    // There is no break after a match, because each entry gives its spelling: with "Dest office"
    // and "Dest OFFICE/draft", the server's "Office" is listed as "office" and "OFFICE". The
    // instance itself is not part of the result.
    for (const auto& e : entries) {
      if (SameAscii(e.name, server_name)) {
        names.push_back(e.name);
        named = true;
      }
    }
    if (!named) names.push_back(server_name);
  }
  return names;
}

}  // namespace valdry::printers::ipp
