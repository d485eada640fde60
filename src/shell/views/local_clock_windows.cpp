#include <ctime>

#include "shell/views/local_clock.h"

namespace valdry::shell::views {
namespace {

// Windows has no tm_gmtoff: the offset is the local fields read as UTC minus the instant.
// localtime_s refuses instants before the epoch.
bool OffsetAt(std::time_t seconds, std::int64_t& offset_ms) {
  std::tm local{};
  if (seconds < 0 || localtime_s(&local, &seconds) != 0) return false;
  const std::time_t as_utc = _mkgmtime(&local);
  if (as_utc == static_cast<std::time_t>(-1)) return false;
  offset_ms = static_cast<std::int64_t>(as_utc - seconds) * 1000;
  return true;
}

// The fallback instant: a day after the epoch, which every zone converts.
constexpr std::time_t kDaySeconds = 24 * 60 * 60;

}  // namespace

std::int64_t MachineUtcOffset(std::int64_t utc_ms) {
  const auto seconds =
      static_cast<std::time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  std::int64_t offset = 0;
  if (OffsetAt(seconds, offset) || OffsetAt(kDaySeconds, offset)) return offset;
  return 0;
}

}  // namespace valdry::shell::views
