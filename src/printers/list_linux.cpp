#include "printers/cups_ipp_linux.h"
#include "printers/cups_linux.h"
#include "printers/list_platform.h"

namespace valdry::printers {
namespace {

// cupsGetDests2's listing: the server's queues and classes, the lpoptions instances, and where
// avahi runs the IPP printers found on the network.
std::vector<std::string> listWithLibcups() {
  // Without libcups there is nothing to enumerate: an empty list, as for a failed enumeration.
  const auto& cups = Cups();
  if (!cups.ok()) return {};
  const CupsApi& api = **cups;
  cups_dest_t* dests = nullptr;
  const int count = api.get_dests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  // One entry per destination and per instance of it; List drops the repetitions.
  for (int i = 0; i < count; ++i) names.emplace_back(dests[i].name);
  api.free_dests(count, dests);
  return names;
}

}  // namespace

std::vector<std::string> list(const Context& ctx) {
  // The same names without loading libcups where the server can be asked directly (the first
  // listing is on the way to "connected": docs/notes/lazy-libraries.md); libcups otherwise.
  auto names = ListOverIpp(ctx);
  if (names.ok()) return std::move(*names);
  if (ctx.Done()) return {};
  return listWithLibcups();
}

}  // namespace valdry::printers
