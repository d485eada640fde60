#include "shell/views/local_clock.h"

#include <cmath>
#include <cstdio>

namespace valdry::shell::views {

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
