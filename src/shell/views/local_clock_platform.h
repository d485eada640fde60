// The one platform step of the local clock (local_clock_linux.cpp, local_clock_windows.cpp).
// Threads: any.
#pragma once

#include <cstdint>
#include <ctime>

namespace valdry::shell::views {

// The machine's offset from UTC at `seconds` since the epoch, in milliseconds; false when the
// system cannot convert that instant.
bool LocalOffsetAt(std::time_t seconds, std::int64_t& offset_ms);

}  // namespace valdry::shell::views
