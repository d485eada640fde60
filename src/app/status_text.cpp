/*
 * Turns the agent's JSON answers into terminal text, a JSON form and an exit status. The lookups
 * go through Text and Member, which give an empty value for a missing key or a wrong type, so an
 * incomplete answer still yields output with fallback words. StatusText builds its lines from
 * these with Row and More.
 */
#include "app/status_text.h"

#include <chrono>

#include "common/text.h"
#include "console/figlet.h"

namespace valdry::app {
namespace {

// Callers test for an empty result alone: absent, null, a number and "" all look the same to them.
std::string Text(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The reference points into `object`, or to a static empty object that outlives every call, so
// lookups can be chained without checks. `object` must outlive the result.
const OrderedJson& Member(const OrderedJson& object, std::string_view key) {
  static const OrderedJson kEmpty = OrderedJson::object();
  if (!object.is_object()) return kEmpty;
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : kEmpty;
}

// "Label:" padded so that the values stand in one column.
void Row(std::string& out, std::string_view label, std::string_view value) {
  // "Status:" has 7 characters and gets 6 blanks; "Broker node:" has 12 and gets one. A label of
  // 12 or more characters would leave no blank before its value. More indents by the same 13.
  constexpr std::size_t kColumn = 13;
  std::string head = std::string(label) + ":";
  if (head.size() < kColumn) head.resize(kColumn, ' ');
  out += head + std::string(value) + "\n";
}

// A further line of the value above.
void More(std::string& out, std::string_view value) {
  out += std::string(13, ' ') + std::string(value) + "\n";
}

// With available true and latest_version "2.1.0" this gives "2.1.0 available"; the same version
// with available false gives "up to date". An empty latest_version means that no check has
// reported one.
std::string UpdateState(const OrderedJson& update) {
  const bool available = update.is_object() && update.value("available", false);
  const std::string latest = Text(update, "latest_version");
  if (available) return latest + " available";
  if (!latest.empty()) return "up to date";
  return "not checked yet";
}

}  // namespace

std::string StatusText(const OrderedJson& state, bool banner) {
  std::string out;
  std::string status = Text(state, "status");
  // The fallback is the same word a new ServiceState starts with.
  Row(out, "Status", status.empty() ? "starting" : status);
  const std::string code = Text(state, "short_code");
  if (!code.empty()) {
    if (banner) {
      out += "Claim device using following code...\n";
      for (const std::string& line : console::Banner(code)) out += line + "\n";
    } else {
      Row(out, "Claim code", code);
      More(out, "Claim this device: enter this code in the ORVI web UI");
    }
  }
  const std::string claimed_by = Text(state, "claimed_by");
  if (!claimed_by.empty()) Row(out, "Claimed by", claimed_by);
  const std::string device = Text(state, "device_id");
  Row(out, "Device", device.empty() ? "not registered yet" : device);
  const OrderedJson& update = Member(state, "update");
  Row(out, "Version", Text(update, "current_version"));
  Row(out, "Update", UpdateState(update));
  const std::string node = Text(state, "node");
  Row(out, "Broker node", node.empty() ? "none" : node);
  const OrderedJson& identity = Member(state, "identity");
  const OrderedJson& system = Member(identity, "device_system");
  Row(out, "System",
      Text(system, "computer_name") + " \u00b7 " + Text(identity, "device_platform"));
  More(out, Text(system, "os"));
  if (const std::string model = Text(system, "linux_system"); !model.empty()) More(out, model);
  return out;
}

OrderedJson StatusJson(const OrderedJson& state) {
  // A copy, as the caller's state stays unchanged. An answer that is no object gives an object
  // with "version" alone.
  OrderedJson out = state.is_object() ? state : OrderedJson::object();
  out["version"] = Text(Member(state, "update"), "current_version");
  return out;
}

int StatusExitCode(const OrderedJson& state) {
  // The same numbers as kExitConnected and kExitNotConnected in command_line.h; change them
  // together.
  return Text(state, "status") == "connected" ? 0 : 3;
}

std::string LogLine(const OrderedJson& entry) {
  // `contains` comes before the const operator[], which must not be used with a missing key.
  // Without a usable time the line shows the epoch, 0 ms, in local time.
  const std::int64_t millis =
      entry.is_object() && entry.contains("time") && entry["time"].is_number_integer()
          ? entry["time"].get<std::int64_t>()
          : 0;
  const std::string message = Text(entry, "message");
  std::string line =
      "time=" +
      FormatLocalTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis))) +
      " level=" + Text(entry, "level") +
      " msg=" + (NeedsQuoting(message) ? Quote(message) : message);
  // Appended as it stands, without quoting; an empty text adds no trailing blank.
  if (const std::string attrs = Text(entry, "attrs"); !attrs.empty()) line += " " + attrs;
  return line;
}

std::string DroppedText(std::uint64_t count) {
  return "... " + std::to_string(count) + (count == 1 ? " record" : " records") +
         " dropped here (this terminal read too slowly)";
}

}  // namespace valdry::app
