// Raw printer names, any bytes (one name per line of the input): the cleaned list must be
// sorted, free of repeats and of empty or untrimmed names, and never crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "printers/list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  for (auto end = input.find('\n'); end != std::string_view::npos; end = input.find('\n')) {
    raw.emplace_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  raw.emplace_back(input);
  const auto names = valdry::printers::Normalize(raw);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty() || valdry::TrimSpace(names[i]) != names[i]) std::abort();
    if (i > 0 && !(names[i - 1] < names[i])) std::abort();
  }
  return 0;
}
