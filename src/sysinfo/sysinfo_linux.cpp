/*
 * Answers the identity probe's platform questions on Linux from libc calls and the os-release
 * file. The functions share no state, and a failed call or unreadable file gives an empty string,
 * not an error.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sysinfo/probes.h"

namespace valdry::sysinfo {

std::string PlatformName() { return "Linux"; }

std::string HostName() {
  // The zeroed array and the size less one keep the name terminated even when gethostname cuts it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string OsVersion() {
  struct utsname info {};
  if (::uname(&info) != 0) return {};
  return info.release;
}

std::string OsRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return PrettyNameFromOsRelease(text.str());
  }
  return {};
}

std::string CurrentUsername() {
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return {};
  }
  // pw_name points into buffer, so the returned string must copy it before buffer is destroyed.
  return found->pw_name;
}

}  // namespace valdry::sysinfo
