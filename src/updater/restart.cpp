/*
 * Prepares and reads the process id that a replacement process receives through its environment.
 * Both public functions work on their arguments alone and leave the real environment untouched.
 */
#include "updater/restart.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace valdry::updater {
namespace {

bool NamesVariable(std::string_view entry, std::string_view name) {
  // The size test keeps the index in range, and the equals sign must follow the name directly, so
  // VALDRY_REPLACES_PID2=7 does not match.
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::optional<long long> ParsePid(std::string_view text) {
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops at the first character it cannot use, so 12x yields 12 but is refused here
  // because end falls short.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

std::vector<std::string> ReplacementEnvironment(const std::vector<std::string>& environment,
                                                long long pid) {
  std::vector<std::string> result;
  result.reserve(environment.size() + 1);
  for (const auto& entry : environment) {
    if (!NamesVariable(entry, kReplacesPidVariable)) result.push_back(entry);
  }
  result.push_back(std::string(kReplacesPidVariable) + "=" + std::to_string(pid));
  return result;
}

}  // namespace valdry::updater
