// The names of the printers installed on the machine (CUPS destinations on Linux, the print
// spooler's local printers and printer connections on Windows): the names a Print request
// accepts as its "printer".
// Threads: any, several at once; nothing is kept between calls.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"

namespace valdry::printers {

// The printer names without white space at either end, no empty ones, no two equal, in
// byte-wise ascending order. Never fails: a failed enumeration gives an empty list (nothing is
// logged). Blocks until the enumeration has finished or `ctx` ends.
std::vector<std::string> List(const Context& ctx = Context());

// The clean-up that List applies to the raw names of the enumeration.
std::vector<std::string> Normalize(const std::vector<std::string>& raw);

}  // namespace valdry::printers
