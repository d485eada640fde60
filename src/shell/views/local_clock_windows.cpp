#include "shell/views/local_clock_platform.h"

namespace valdry::shell::views {

// Windows has no tm_gmtoff: the offset is the local fields read as UTC minus the instant.
// localtime_s refuses instants before the epoch.
bool LocalOffsetAt(std::time_t seconds, std::int64_t& offset_ms) {
  std::tm local{};
  if (seconds < 0 || localtime_s(&local, &seconds) != 0) return false;
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return false;
  offset_ms = static_cast<std::int64_t>(as_utc - seconds) * 1000;
  return true;
}

}  // namespace valdry::shell::views
