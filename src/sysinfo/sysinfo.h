// The device's description of itself (Identity), probed once when the device link is created,
// and the Raspberry Pi question. Plain immutable data once collected; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace valdry::sysinfo {

inline constexpr std::string_view kDeviceTreeModelPath = "/sys/firmware/devicetree/base/model";

// The device-tree model file that the probes read: kDeviceTreeModelPath, or in a build with
// test hooks the file that VALDRY_TEST_DEVICE_TREE_MODEL names (a Raspberry Pi's model on a
// machine that is none).
std::string DeviceTreeModelPath();

struct System {
  std::string computer_name;  // "computer_name": host name, empty when unreadable
  std::string linux_system;   // "linux_system": device-tree model text, empty when unreadable
  std::string os;             // "os": platform name, a blank, architecture name
  std::string os_version;     // "os_version"
  std::string os_release;     // "os_release"
  std::string os_arch;        // "os_architecture": "64bit" or "32bit"
  std::string processor;      // "processor": architecture name
  std::string username;       // "username": account running the process, empty when unreadable
};

struct Identity {
  std::string app_name;          // "app_name"
  std::int64_t device_type = 0;  // "device_type"
  std::string device_platform;   // "device_platform"
  std::string device_model;      // "device_model"
  std::string device_make;       // "device_make"
  System device_system;          // "device_system"
};

// JSON forms with the members in declaration order, every member always written.
OrderedJson ToJson(const System& system);
OrderedJson ToJson(const Identity& identity);

// Probes the machine; never fails (a failed probe leaves its field empty).
Identity Collect(std::string app_name, std::int64_t device_type);

// True when the device-tree model at `model_path`, lower-cased, contains "raspberry".
// Reads the file afresh on every call.
bool IsRaspberryPi(const std::string& model_path = DeviceTreeModelPath());

// The model text at `path`: white space trimmed at both ends, then every NUL removed;
// empty when the file cannot be read.
std::string ReadLinuxDeviceModel(const std::string& path = DeviceTreeModelPath());

// "64bit" when `arch` contains "64", else "32bit".
std::string OsArchitecture(std::string_view arch);

// The build's architecture name: "amd64", "arm64", "arm", "386".
std::string_view ArchName();

}  // namespace valdry::sysinfo
