// The program version, fixed at build time by the CMake option VALDRY_VERSION. It is defined
// in an object file that each executable links (cmake: valdry_version_object), so one build
// tree can also produce the program with another version for the update tests.
#pragma once

#include <string_view>

namespace valdry {

std::string_view Version();

}  // namespace valdry
