#include <ctime>

#include "shell/views/local_clock.h"

namespace valdry::shell::views {
namespace {

bool OffsetAt(std::time_t seconds, std::int64_t& offset_ms) {
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return false;
  offset_ms = static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
  return true;
}

// The fallback instant: a day after the epoch, which every zone converts.
constexpr std::time_t kDaySeconds = 24 * 60 * 60;

}  // namespace

std::int64_t MachineUtcOffset(std::int64_t utc_ms) {
  // Whole seconds, rounded down, so that -1 ms is read in the second before the epoch.
  const auto seconds =
      static_cast<std::time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  std::int64_t offset = 0;
  if (OffsetAt(seconds, offset) || OffsetAt(kDaySeconds, offset)) return offset;
  return 0;
}

}  // namespace valdry::shell::views
