/*
 * Turns the platform's raw printer names into a clean list: {"b ", "", "a", "b"} becomes {"a",
 * "b"}.
 */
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
  // unique drops only equal neighbours, so it relies on the sort; trimming came first so that "b "
  // and "b" match.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace valdry::printers
