/*
 * Picks the data home from the environment, passing over a relative XDG_DATA_HOME: with
 * HOME=/home/user the result is /home/user/.local/share.
 */
#include <filesystem>

#include "config/config.h"

namespace valdry::config {

std::string ResolveDataHome(const char* (*getenv)(const char*)) {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return (std::filesystem::path(home) / ".local" / "share").string();
  }
  return {};
}

}  // namespace valdry::config
