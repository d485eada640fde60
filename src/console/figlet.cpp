#include "console/figlet.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace valdry::console {
namespace {

constexpr char32_t kFirstGlyph = 32;
constexpr char32_t kLastGlyph = 126;
constexpr char32_t kMissing = '?';

// Splits `text` at line breaks ("\n", with an optional "\r" before it).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<int> ParseInts(std::string_view text) {
  std::vector<int> values;
  while (true) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) break;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc()) break;
    values.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return values;
}

// A glyph row without its end marks: trailing white space goes first, then every repetition
// of the last character (the end mark), as figlet reads them.
std::string GlyphRow(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  if (!line.empty()) {
    const char mark = line.back();
    while (!line.empty() && line.back() == mark) line.remove_suffix(1);
  }
  return std::string(line);
}

// The next character of UTF-8 `text` at `pos`; an invalid byte counts as one character that
// the font cannot draw.
char32_t NextChar(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 1;
  if (b0 >= 0xC0 && b0 < 0xF8) len = b0 < 0xE0 ? 2 : (b0 < 0xF0 ? 3 : 4);
  if (len > 1 && pos + len <= text.size() &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                  text.begin() + static_cast<std::ptrdiff_t>(pos + len),
                  [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; })) {
    pos += len;
    return 0x80;  // some character beyond ASCII: never a glyph of its own here
  }
  pos += 1;
  return b0;
}

}  // namespace

Result<FigletFont> FigletFont::Parse(std::string_view flf) {
  const auto lines = SplitLines(flf);
  if (lines.empty() || lines[0].size() < 6 || lines[0].substr(0, 5) != "flf2a") {
    return Error("figlet: not a FIGlet font");
  }
  FigletFont font;
  font.hard_blank_ = lines[0][5];
  const auto header = ParseInts(lines[0].substr(6));
  if (header.size() < 5) return Error("figlet: short header");
  // The layout fields (header[3], header[6]) are not read: the banner is always full width.
  const int height = header[0];
  const int baseline = header[1];
  const int comments = header[4];
  if (height < 1 || height > 256 || baseline < 1 || baseline > height || comments < 0) {
    return Error("figlet: bad header values");
  }
  font.height_ = height;
  font.baseline_ = baseline;

  std::size_t line = 1 + static_cast<std::size_t>(comments);
  for (char32_t code = kFirstGlyph; code <= kLastGlyph; ++code) {
    if (line + static_cast<std::size_t>(height) > lines.size()) {
      return Error("figlet: font ends before all printable ASCII glyphs");
    }
    Glyph glyph;
    for (int row = 0; row < height; ++row) glyph.push_back(GlyphRow(lines[line++]));
    font.glyphs_.emplace(code, std::move(glyph));
  }
  return font;
}

std::vector<std::string> FigletFont::RenderRows(std::string_view text) const {
  std::vector<std::string> rows(static_cast<std::size_t>(height_));
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = NextChar(text, pos);
    auto glyph = glyphs_.find(c);
    if (glyph == glyphs_.end()) glyph = glyphs_.find(kMissing);
    for (int row = 0; row < height_; ++row) {
      rows[static_cast<std::size_t>(row)] += glyph->second[static_cast<std::size_t>(row)];
    }
  }
  return rows;
}

std::vector<std::string> FigletFont::Render(std::string_view text) const {
  std::vector<std::string> lines;
  const auto rows = RenderRows(text);
  for (int row = 0; row < height_; ++row) {
    std::string line = rows[static_cast<std::size_t>(row)];
    std::replace(line.begin(), line.end(), hard_blank_, ' ');
    line.erase(line.find_last_not_of(' ') + 1);
    if (line.empty() && row >= baseline_) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace valdry::console
