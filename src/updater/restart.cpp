#include "updater/restart.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace valdry::updater {
namespace {

bool NamesVariable(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  return std::equal(name.begin(), name.end(), entry.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
}

// Quotes one argument by the C runtime's rules: backslashes are literal unless they precede a
// quote, so they are doubled before an escaped quote and before the closing quote.
void AppendQuoted(std::string& line, std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += argument;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::optional<long long> ParsePid(std::string_view text) {
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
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

std::string WindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    AppendQuoted(line, argument);
  }
  return line;
}

}  // namespace valdry::updater
