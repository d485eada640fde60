// The program's settings: environment variables read once, each with a built-in default set
// at build time. The program takes no command-line options and reads no configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace valdry {

struct Settings {
  std::string broker_host;    // VALDRY_BROKER_HOST
  std::uint16_t broker_port;  // VALDRY_BROKER_PORT
  std::string init_host;      // VALDRY_INIT_HOST: host[:port] of the device-initialisation endpoint
  std::string update_host;    // VALDRY_UPDATE_HOST: host[:port] of the update server
  std::string ca_file;        // VALDRY_CA_FILE: extra PEM trust anchors for HTTPS, or empty
  std::string instance_id;    // VALDRY_INSTANCE_ID: the single-instance identifier
  bool headless;              // VALDRY_HEADLESS=1 forces the headless shell
};

// The settings of this process, read from the environment on first use.
const Settings& GetSettings();

// Reads the settings from the environment now (first use and tests).
Settings ReadSettings();

}  // namespace valdry
