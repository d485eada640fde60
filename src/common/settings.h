// The program's settings, read once. Each comes from the first source that sets it: the
// environment variable; on Windows the policy value of the same name (REG_SZ, or REG_DWORD for
// numbers) under HKLM\SOFTWARE\Policies\Orvi\Valdry, then under HKCU\SOFTWARE\Policies\Orvi\Valdry,
// so that IT can set them by group policy; the built-in default set at build time. The program
// takes no command-line options and reads no configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/broker_address.h"
#include "common/error.h"

namespace valdry {

struct Settings {
  // VALDRY_BROKER_URL (mqtt://, mqtts://, wss://); without it mqtt://VALDRY_BROKER_HOST:
  // VALDRY_BROKER_PORT. A URL that cannot be read is an error from any source.
  BrokerAddress broker;
  std::string init_host;    // VALDRY_INIT_HOST: host[:port] of the device-initialisation endpoint
  std::string update_host;  // VALDRY_UPDATE_HOST: host[:port] of the update server
  std::string ca_file;      // VALDRY_CA_FILE: extra PEM trust anchors for HTTPS, or empty
  std::string instance_id;  // VALDRY_INSTANCE_ID: the single-instance identifier
  bool headless;            // VALDRY_HEADLESS=1 forces the headless shell
};

// One source of settings: the text it sets for a name (nothing when unset or empty), or an
// error when what it holds cannot be a setting's text (a policy value of another type).
using SettingLookup = std::function<Result<std::optional<std::string>>(std::string_view name)>;

struct SettingSource {
  std::string where;  // for errors: "policy HKLM\\SOFTWARE\\Policies\\Orvi\\Valdry"
  SettingLookup lookup;
  // An invalid value here is an error (policies); otherwise the next source is asked, as for
  // an environment variable that does not read as a setting.
  bool strict = false;
};

// The settings from `sources`, first source first. The first invalid value of a strict source
// is the error, naming the source, the setting and the value.
Result<Settings> ResolveSettings(const std::vector<SettingSource>& sources);

// The process's environment variables, not strict.
SettingSource EnvironmentSource();

// This process's sources: the environment, and on Windows the two policy keys (strict).
std::vector<SettingSource> ProcessSettingSources();

// The settings of this process, read on first use; a source in error counts as unset here
// (ReadSettings reports it).
const Settings& GetSettings();

// Reads the settings of this process now: the error of an invalid policy value. Called once
// at start, so that a broken policy is one clear error rather than a quiet default.
Result<Settings> ReadSettings();

}  // namespace valdry
