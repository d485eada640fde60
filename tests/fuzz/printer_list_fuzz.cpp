// PowerShell's printer output, any bytes: the cleaned list must be sorted, free of repeats
// and of empty or untrimmed names, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "printers/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto names = valdry::printers::Normalize(valdry::printers::ParsePowerShellOutput(output));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || valdry::TrimSpace(names[i]) != names[i]) std::abort();
    if (i > 0 && !(names[i - 1] < names[i])) std::abort();
  }
  return 0;
}
