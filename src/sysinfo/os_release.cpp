/*
 * Returns the value of the first PRETTY_NAME line, without trailing blanks, one pair of quotes and
 * escaping backslashes.
 */
#include <sstream>

#include "sysinfo/probes.h"

namespace valdry::sysinfo {

std::string PrettyNameFromOsRelease(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // Matches at the start of the line only.
    if (line.rfind(kKey, 0) != 0) continue;
    std::string value = line.substr(kKey.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Skips the backslash and keeps what follows: a\"b becomes a"b. A final lone backslash
      // stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    return unescaped;
  }
  return {};
}

}  // namespace valdry::sysinfo
