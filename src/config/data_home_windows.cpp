/*
 * Finds the data home by trying sources in turn: XDG_DATA_HOME, the system's local application
 * data folder, LOCALAPPDATA, and last a path built from the profile directory. A source that
 * yields nothing passes control to the next, and the result is empty when all of them fail.
 */
#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "config/config.h"

namespace valdry::config {
namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR wide = nullptr;
  std::string path;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &wide)) && wide != nullptr) {
    path = std::filesystem::path(wide).string();
  }
  // The buffer must be released whether or not the lookup succeeded; null is accepted.
  CoTaskMemFree(wide);
  return path;
}

std::string ProfileDir(const char* (*getenv)(const char*)) {
  std::string profile = KnownFolder(FOLDERID_Profile);
  if (profile.empty()) {
    const char* env = getenv("USERPROFILE");
    if (env != nullptr) profile = env;
  }
  return profile;
}

}  // namespace

std::string ResolveDataHome(const char* (*getenv)(const char*)) {
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    std::string value = xdg;
    constexpr std::string_view kProfile = "%USERPROFILE%";
    // Expands the placeholder only at the very start: "%USERPROFILE%\data" becomes
    // "C:\Users\me\data". With no profile found, "\data" remains, which has no drive and so fails
    // the absolute check below.
    if (value.rfind(kProfile, 0) == 0) value = ProfileDir(getenv) + value.substr(kProfile.size());
    if (std::filesystem::path(value).is_absolute()) return value;
  }
  if (std::string local = KnownFolder(FOLDERID_LocalAppData); !local.empty()) return local;
  if (const char* env = getenv("LOCALAPPDATA"); env != nullptr && *env != '\0') return env;
  const std::string profile = ProfileDir(getenv);
  if (profile.empty()) return {};
  return (std::filesystem::path(profile) / "AppData" / "Local").string();
}

}  // namespace valdry::config
