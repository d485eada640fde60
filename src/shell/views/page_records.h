// The records the two views read, built from the JSON that the native side hands them (the
// GetState and GetLogs answers, the "state" and "log" payloads) by the page's one rule
// (frontend/src/records.ts), so that both platforms show the same thing for the same input:
// - a value that is text is JSON to be decoded first (also a nested record sent as text);
// - a missing or null field takes its empty value ("", 0, false);
// - a text field keeps text as it is and shows any other value as the page would write it
//   (numbers as the page's number text, true/false, objects and arrays as compact JSON);
// - a number field takes a number, or a text that reads as a finite number, else 0;
// - a boolean field is true only for true;
// - a nested record is built the same way, from nothing when it is not an object.
// A build fails only on text that is not JSON, as the page's does; the view then keeps what
// it showed. Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace valdry::shell::views {

struct SystemRecord {
  std::string computer_name;
  std::string linux_system;
  std::string os;
  std::string os_version;
  std::string os_release;
  std::string os_architecture;
  std::string processor;
  std::string username;
};

struct IdentityRecord {
  std::string app_name;
  double device_type = 0;
  std::string device_platform;
  std::string device_model;
  std::string device_make;
  SystemRecord device_system;
};

struct UpdateRecord {
  bool available = false;
  std::string current_version;
  std::string latest_version;
};

// The service state as the page holds it.
struct ServiceStateRecord {
  std::string status;
  bool connected = false;
  std::string short_code;
  std::string claimed_by;
  std::string username;
  std::string device_id;
  IdentityRecord identity;
  double last_update_ms = 0;
  UpdateRecord update;
};

// One log entry: `time` in milliseconds since the Unix epoch.
struct EntryRecord {
  double time = 0;
  std::string level;
  std::string message;
  std::string attrs;
  double seq = 0;
};

Result<ServiceStateRecord> BuildServiceState(const OrderedJson& value);
Result<EntryRecord> BuildEntry(const OrderedJson& value);
// A list of entries: null is the empty list; anything else that is not a list fails.
Result<std::vector<EntryRecord>> BuildEntries(const OrderedJson& value);

// The page's text of a number: integers without a fraction ("12"), otherwise the shortest
// digits that read back as the same number ("0.1", "1.5e-7", "1e+21"); -0 as "0".
std::string NumberText(double value);

// The page's compact JSON of a value: its number text for numbers, text escaped as JSON.
std::string CompactJson(const OrderedJson& value);

// The page's number of a text: decimal, or 0x / 0o / 0b integers, blanks around it ignored;
// nothing when the text is not a finite number.
std::optional<double> ReadNumber(std::string_view text);

}  // namespace valdry::shell::views
