#include <windows.h>

#include <winspool.h>

#include <vector>

#include "common/win_text_windows.h"
#include "printers/list.h"
#include "printers/list_platform.h"

namespace valdry::printers {

// The print spooler's own list, local printers and the connections to shared ones, as the
// printing API gives it (the list Windows' own printer settings and Get-Printer read):
// milliseconds instead of a PowerShell start-up, and no dependence on PowerShell's policy.
// Level 4 asks the spooler only for names, never the print servers behind the connections.
std::vector<std::string> list(const Context& /*ctx*/) {
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD count = 0;
  if (!EnumPrintersW(kFlags, nullptr, 4, nullptr, 0, &needed, &count) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return {};  // no spooler: indistinguishable from no printers
  }
  std::vector<BYTE> buffer(needed);
  // The list can grow between the two calls: ask again with the size the spooler now needs.
  while (!EnumPrintersW(kFlags, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()),
                        &needed, &count)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(needed);
  }
  const auto* printers = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  std::vector<std::string> names;
  names.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    if (printers[i].pPrinterName != nullptr) names.push_back(win::Narrow(printers[i].pPrinterName));
  }
  return names;
}

}  // namespace valdry::printers
