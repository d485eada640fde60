#include "printers/list.h"

#include <algorithm>

#include "common/text.h"
#include "printers/list_platform.h"

namespace valdry::printers {

std::vector<std::string> List(const Context& ctx) { return Normalize(list(ctx)); }

std::vector<std::string> Normalize(const std::vector<std::string>& raw) {
  std::vector<std::string> names;
  names.reserve(raw.size());
  for (const std::string& name : raw) {
    const std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  // std::string compares as unsigned bytes: upper case before lower case.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ParsePowerShellOutput(std::string_view output) {
  output = TrimSpace(output);
  std::vector<std::string> pieces;
  while (true) {
    const auto end = output.find("\r\n");
    pieces.emplace_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 2);
  }
  return pieces;
}

}  // namespace valdry::printers
