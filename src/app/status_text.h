// What the terminal commands print from the running agent's answers, without I/O: the status
// in the words of the agent's window, its JSON form, its exit status, and log records as the
// agent's own standard-output lines.
// Threads: any.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace valdry::app {

// The status as text lines, from the service state (GetState's answer). With `banner`, a
// pending claim code is shown as the large banner the agent prints on its console.
std::string StatusText(const OrderedJson& state, bool banner);

// The service state as `valdry status --json` prints it: every key of the state as the page
// gets it, then "version" (the running agent's).
OrderedJson StatusJson(const OrderedJson& state);

// 0 when the state says connected, 3 otherwise.
int StatusExitCode(const OrderedJson& state);

// One log entry (GetLogs, the "log" event) as the agent's standard-output line
//   time=2026-12-15T13:05:01.123+01:00 level=INFO msg=starting version=2.0.9
// with the time in this machine's local time; no line break.
std::string LogLine(const OrderedJson& entry);

// The line that stands where `count` records were dropped because the terminal read too
// slowly; no line break.
std::string DroppedText(std::uint64_t count);

}  // namespace valdry::app
