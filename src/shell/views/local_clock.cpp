#include "shell/views/local_clock.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "shell/views/local_clock_platform.h"

namespace valdry::shell::views {

std::int64_t MachineUtcOffset(std::int64_t utc_ms) {
  // Whole seconds, rounded down, so that -1 ms is read in the second before the epoch.
  const auto seconds =
      static_cast<std::time_t>(utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000);
  // The fallback instant: a day after the epoch, which every zone converts.
  constexpr std::time_t kDaySeconds = 24 * 60 * 60;
  std::int64_t offset = 0;
  if (LocalOffsetAt(seconds, offset) || LocalOffsetAt(kDaySeconds, offset)) return offset;
  return 0;
}

std::string LocalTimeText(double time, const UtcOffset& offset) {
  constexpr double kMaxTime = 8.64e15;
  constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
  const std::int64_t utc =
      std::fabs(time) <= kMaxTime ? static_cast<std::int64_t>(std::trunc(time)) : 0;
  const std::int64_t local = utc + (offset ? offset(utc) : 0);
  const std::int64_t of_day = ((local % kDay) + kDay) % kDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(of_day / 3600000),
                static_cast<int>(of_day / 60000 % 60), static_cast<int>(of_day / 1000 % 60),
                static_cast<int>(of_day % 1000));
  return text;
}

}  // namespace valdry::shell::views
