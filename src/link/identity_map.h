// The identity as the wire carries it: the generic map that the refresh publication starts
// from, and the form-encoded query of the device-initialisation request built from the same
// map. Threads: plain functions without state.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "sysinfo/sysinfo.h"

namespace valdry::link {

// The identity written as JSON and read back: exactly the six keys "app_name", "device_type"
// (a number), "device_platform", "device_model", "device_make" and "device_system" (an object
// with the eight texts of System).
Json identityMap(const sysinfo::Identity& identity);

// The query of the device-initialisation request: one parameter per member of `map`, sorted
// by name, values as texts (texts unchanged, objects as compact JSON with sorted members,
// numbers in their shortest form such as "10"), form-encoded.
std::string DeviceInitQuery(const Json& map);

// Percent-encoding for a URL query: a blank becomes "+", every byte but letters, digits and
// "-_.~" becomes "%XX" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

}  // namespace valdry::link
