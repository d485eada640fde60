#include "common/process.h"
#include "printers/list.h"
#include "printers/list_platform.h"

namespace valdry::printers {

std::vector<std::string> list(const Context& ctx) {
  auto output = process::Run(
      ctx, {.program = "powershell",
            .args = {"-NoProfile", "-Command", "Get-Printer | Select-Object -ExpandProperty Name"},
            .capture_output = true});
  // A failure to start or a non-zero exit is indistinguishable from having no printers.
  if (!output.ok()) return {};
  return ParsePowerShellOutput(*output);
}

}  // namespace valdry::printers
