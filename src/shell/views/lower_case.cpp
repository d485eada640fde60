#include "shell/views/lower_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "common/text.h"

namespace valdry::shell::views {
namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  int step;  // 1: every code point from first to last; 2: every second one
  int delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "shell/views/lower_case_table.inc"
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

// kCaseIgnorable and kCased (the cased characters that are not case-ignorable).
#include "shell/views/final_sigma_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;

template <std::size_t N>
bool InRanges(const CodeRange (&ranges)[N], char32_t cp) {
  const auto after = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                      [](char32_t c, const CodeRange& r) { return c < r.first; });
  return after != std::begin(ranges) && cp <= std::prev(after)->last;
}

char32_t LowerOf(char32_t cp) {
  const auto after =
      std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                       [](char32_t c, const LowerRun& run) { return c < run.first; });
  if (after == std::begin(kLowerRuns)) return cp;
  const LowerRun& run = *std::prev(after);
  if (cp > run.last || (cp - run.first) % static_cast<char32_t>(run.step) != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta);
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code points of a text in order; bytes that are not valid UTF-8 stand as U+FFFD, which is
// neither cased nor case-ignorable.
std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, at, cp);
    points.push_back(length == 0 ? 0xFFFD : cp);
    at += length == 0 ? 1 : length;
  }
  return points;
}

// Whether the capital sigma at points[i] ends a word: a cased letter before it and none after
// it, case-ignorable characters skipped on both sides.
bool EndsWord(const std::vector<char32_t>& points, std::size_t i) {
  std::size_t before = i;
  while (before > 0 && InRanges(kCaseIgnorable, points[before - 1])) --before;
  if (before == 0 || !InRanges(kCased, points[before - 1])) return false;
  std::size_t after = i + 1;
  while (after < points.size() && InRanges(kCaseIgnorable, points[after])) ++after;
  return after == points.size() || !InRanges(kCased, points[after]);
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A capital sigma's lower case depends on its neighbours: only texts that hold one are read
  // as code points first.
  std::vector<char32_t> points;
  if (text.find("\xCE\xA3") != std::string_view::npos) points = CodePoints(text);
  std::size_t point = 0;  // the index in `points` of the code point at `at`
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      ++at, ++point;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = DecodeUtf8(text, at, cp);
    if (length == 0) {
      out += c;
      ++at, ++point;
      continue;
    }
    if (cp == 0x0130) {
      out += "i\xCC\x87";  // capital I with dot above: i and a combining dot above
    } else if (cp == kCapitalSigma && EndsWord(points, point)) {
      out += "\xCF\x82";  // final sigma
    } else {
      Encode(LowerOf(cp), out);
    }
    at += length, ++point;
  }
  return out;
}

}  // namespace valdry::shell::views
