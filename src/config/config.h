// The credential store: the device's MQTT credentials and pending claim code in one small JSON
// file, <data home>/orvi/<app name>/orvi_mqtt.json, readable by its owner only. Writes are
// atomic (temporary file, flush, rename), so a crash mid-write leaves the old or the new file.
// Threads: stateless apart from the data home fixed at first use; no locking between callers.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace valdry::config {

struct Store {
  std::string id;          // "id": MQTT client identifier and device part of the topics
  std::string username;    // "username"
  std::string password;    // "password"
  std::string short_code;  // "short_code": left out of the file when empty

  // Writes the record to Path(name), replacing the file atomically.
  Result<void> Save(std::string_view name) const;

  bool operator==(const Store&) const = default;
};

// The file text: two-space indented JSON in field order, "short_code" only when set, no
// trailing line break.
std::string Encode(const Store& store);

// Reads a record from JSON text: missing members stay empty, unknown ones are ignored, a member
// of the wrong kind is an error. With `allow_trailing`, text after the first value is not read.
Result<Store> Decode(std::string_view text, bool allow_trailing = false);

// <data home>/orvi/<name>/orvi_mqtt.json, creating the directory (0755) when missing.
Result<std::string> Path(std::string_view name);
// <data home>/orvi/<name>/<file_name>: another file of the program beside the credential file.
Result<std::string> PathBeside(std::string_view name, std::string_view file_name);
Result<Store> Load(std::string_view name);
// True when Path(name) succeeds and something exists there.
bool Exists(std::string_view name);
// Deletes the file; a missing file counts as success.
Result<void> Remove(std::string_view name);

// The data home by the platform's rule. On Linux: XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else empty (paths then stay relative to the working directory).
// `getenv` is the environment lookup (injectable for tests).
std::string ResolveDataHome(const char* (*getenv)(const char*));

// The data home of this process, resolved once at first use.
const std::string& DataHome();

}  // namespace valdry::config
