/*
 * Describes the machine and the program as plain structs and turns them into JSON. Collect calls
 * the platform's probes one after the other and fills several fields from the architecture fixed
 * at compile time. A probe that fails leaves its field empty and does not stop the rest.
 */
#include "sysinfo/sysinfo.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/file.h"
#include "sysinfo/probes.h"

namespace valdry::sysinfo {

// The keys keep this order in the output, and os_arch goes out under the longer name
// os_architecture.
OrderedJson ToJson(const System& s) {
  OrderedJson out = OrderedJson::object();
  out["computer_name"] = s.computer_name;
  out["linux_system"] = s.linux_system;
  out["os"] = s.os;
  out["os_version"] = s.os_version;
  out["os_release"] = s.os_release;
  out["os_architecture"] = s.os_arch;
  out["processor"] = s.processor;
  out["username"] = s.username;
  return out;
}

OrderedJson ToJson(const Identity& id) {
  OrderedJson out = OrderedJson::object();
  out["app_name"] = id.app_name;
  out["device_type"] = id.device_type;
  out["device_platform"] = id.device_platform;
  out["device_model"] = id.device_model;
  out["device_make"] = id.device_make;
  out["device_system"] = ToJson(id.device_system);
  return out;
}

// The architecture of the build, not of the machine: a 32-bit x86 build on a 64-bit system still
// gives "386".
std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

// "amd64" and "arm64" give "64bit"; "arm", "386" and also "unknown" give "32bit".
std::string OsArchitecture(std::string_view arch) {
  return arch.find("64") != std::string_view::npos ? "64bit" : "32bit";
}

std::string DeviceTreeModelPath() {
#ifdef VALDRY_TEST_HOOKS
  if (const char* path = std::getenv("VALDRY_TEST_DEVICE_TREE_MODEL")) return path;
#endif
  return std::string(kDeviceTreeModelPath);
}

std::string ReadLinuxDeviceModel(const std::string& path) {
  auto content = file::ReadAll(path);
  if (!content.ok()) return {};
  std::string text = std::move(*content);
  // Trim first, then drop NULs: a NUL is not white space, so a trailing NUL survives the trim.
  const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  // base() points one past the last character that is not white space. In a blank text `first` is
  // the end and `last` the beginning, so the test below yields the empty text.
  const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
  text = first < last ? std::string(first, last) : std::string();
  // A space before a trailing NUL therefore stays: "Pi \0" becomes "Pi ".
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// A file that cannot be read gives an empty model and so false.
bool IsRaspberryPi(const std::string& model_path) {
  std::string model = ReadLinuxDeviceModel(model_path);
  std::transform(model.begin(), model.end(), model.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return model.find("raspberry") != std::string::npos;
}

Identity Collect(std::string app_name, std::int64_t device_type) {
  const std::string arch(ArchName());
  const std::string platform = PlatformName();
  Identity id;
  id.app_name = std::move(app_name);
  id.device_type = device_type;
  id.device_platform = platform;
  id.device_model = arch;
  id.device_make = platform;
  // The probes run in this order: host name, device-tree model, version (twice), architecture,
  // current user.
  id.device_system.computer_name = HostName();
  // Asked for on every platform; empty where the file cannot be read.
  id.device_system.linux_system = ReadLinuxDeviceModel();
  id.device_system.os = platform + " " + arch;
  id.device_system.os_version = OsVersion();
  id.device_system.os_release = OsRelease();
  id.device_system.os_arch = OsArchitecture(arch);
  id.device_system.processor = arch;
  id.device_system.username = CurrentUsername();
  return id;
}

}  // namespace valdry::sysinfo
