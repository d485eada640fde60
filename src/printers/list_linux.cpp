#include <cups/cups.h>

#include "printers/list_platform.h"

namespace valdry::printers {

std::vector<std::string> list(const Context& /*ctx*/) {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  // One entry per destination and per instance of it; List drops the repetitions.
  for (int i = 0; i < count; ++i) names.emplace_back(dests[i].name);
  cupsFreeDests(count, dests);
  return names;
}

}  // namespace valdry::printers
