// The local clock of the logs view: the machine's offset from UTC, behind a plain function so
// that tests choose their own time zone, and the time of a log entry as the view writes it.
// Threads: pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace valdry::shell::views {

// The local clock's offset from UTC, in milliseconds, at the instant `utc_ms` (milliseconds
// since the Unix epoch); an offset per instant, so that summer time applies to the entries
// written in summer.
using UtcOffset = std::function<std::int64_t(std::int64_t utc_ms)>;

// The machine's own time zone. An instant that the system cannot convert (before 1970 on
// Windows) takes the offset of the day after the epoch.
std::int64_t MachineUtcOffset(std::int64_t utc_ms);

// `time` (milliseconds since the Unix epoch) on the local clock as HH:MM:SS.mmm, 24-hour,
// fractions of a millisecond cut off towards zero; a time beyond the date range the page's
// clock covers (±8.64e15 ms) or not a number reads as the epoch, as on the page.
std::string LocalTimeText(double time, const UtcOffset& offset);

}  // namespace valdry::shell::views
