// The platform's enumeration step behind List (list_linux.cpp, list_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "common/context.h"

namespace valdry::printers {

// The raw printer names, possibly with blanks, empty entries and repetitions; nothing when
// the enumeration failed.
std::vector<std::string> list(const Context& ctx);

}  // namespace valdry::printers
