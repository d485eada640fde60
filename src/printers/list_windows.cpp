#include "common/process.h"
#include "printers/list.h"
#include "printers/list_platform.h"

namespace valdry::printers {
namespace {

// PowerShell writes redirected output in the console's code page unless told otherwise, which
// turns a name like "Büro" into bytes that are not UTF-8. UTF-8 without a byte-order mark keeps
// every name as the system spells it.
constexpr const char* kListCommand =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
    "Get-Printer | Select-Object -ExpandProperty Name";

}  // namespace

std::vector<std::string> list(const Context& ctx) {
  auto output = process::Run(ctx, {.program = "powershell",
                                   .args = {"-NoProfile", "-Command", kListCommand},
                                   .capture_output = true});
  // A failure to start or a non-zero exit is indistinguishable from having no printers.
  if (!output.ok()) return {};
  return ParsePowerShellOutput(*output);
}

}  // namespace valdry::printers
