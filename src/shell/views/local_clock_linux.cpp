/*
 * Takes the offset from tm_gmtoff, seconds east of UTC, so UTC+2 gives 7200 * 1000 = 7200000.
 */
#include "shell/views/local_clock_platform.h"

namespace valdry::shell::views {

bool LocalOffsetAt(std::time_t seconds, std::int64_t& offset_ms) {
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return false;
  offset_ms = static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
  return true;
}

}  // namespace valdry::shell::views
