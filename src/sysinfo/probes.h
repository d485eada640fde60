// The per-platform probes behind Collect (sysinfo_linux.cpp, sysinfo_windows.cpp). Each returns
// the empty text when it fails.
#pragma once

#include <string>

namespace valdry::sysinfo {

std::string PlatformName();  // "Linux", "Windows"
std::string HostName();
std::string OsVersion();  // Linux: the kernel release; Windows: output of "cmd /C ver"
std::string OsRelease();  // Linux: PRETTY_NAME of os-release; Windows: "cmd /C ver" again
std::string CurrentUsername();

// PRETTY_NAME from os-release text (quotes and escapes removed), or empty.
std::string PrettyNameFromOsRelease(const std::string& text);

}  // namespace valdry::sysinfo
