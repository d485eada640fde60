#include "console/figlet.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace valdry::console {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> FontFileLines() {
  std::ifstream in(VALDRY_BANNER_FONT, std::ios::binary);
  EXPECT_TRUE(in) << VALDRY_BANNER_FONT;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The banner of `code` built straight from the font file by the banner's rule: row i is row i
// of every character's glyph (its line in block.flf without the end marks '@') in turn; then
// the hard blank '$' becomes a blank, trailing blanks go, and blank rows at the baseline (6)
// or below are dropped. `code` holds printable ASCII only.
std::vector<std::string> BannerFromFontFile(const std::string& code) {
  static const std::vector<std::string> font = FontFileLines();
  // Header "flf2a$ 8 6 27 0 10 ...": hard blank, height, baseline, -, -, comment lines.
  constexpr std::size_t kHeight = 8, kBaseline = 6, kComments = 10;
  EXPECT_EQ(font.at(0).substr(0, 18), "flf2a$ 8 6 27 0 10");
  std::vector<std::string> rows(kHeight);
  for (const char c : code) {
    const std::size_t first = 1 + kComments + static_cast<std::size_t>(c - 32) * kHeight;
    for (std::size_t i = 0; i < kHeight; ++i) {
      std::string part = font.at(first + i);
      while (!part.empty() && (part.back() == '@' || part.back() == '\r')) part.pop_back();
      rows[i] += part;
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kHeight; ++i) {
    std::replace(rows[i].begin(), rows[i].end(), '$', ' ');
    rows[i].erase(rows[i].find_last_not_of(' ') + 1);
    if (rows[i].empty() && i >= kBaseline) continue;
    lines.push_back(rows[i]);
  }
  return lines;
}

TEST(BannerTest, JoinsWholeGlyphRowsAsTheFontFileHoldsThem) {
  for (const std::string code :
       {"NEWCODE42", "AB12CD", "x-9", "Hello World!", "a b", " lead", "~{|}", "$@$@", "W.I.j",
        "--__--", "!\"#%&'()*+,./:;<=>?[\\]^_`", "0123456789", "qrstuvwxyz", "QRSTUVWXYZ"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Banner(code), BannerFromFontFile(code));
  }
}

TEST(BannerTest, DropsBlankRowsFromTheBaselineOnAndTrailingBlanks) {
  const auto lines = Banner("AB12CD");
  ASSERT_EQ(lines.size(), 6u);  // rows 6 and 7 of the font are blank
  EXPECT_EQ(lines[0], "");      // a blank row above the baseline stays
  // Every glyph keeps its full width: "A" is 11 columns wide, its row "   _|_|    " here.
  EXPECT_EQ(lines[1], "   _|_|     _|_|_|       _|     _|_|       _|_|_|   _|_|_|");
  for (const auto& line : lines) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
    EXPECT_EQ(line.find('$'), std::string::npos) << line;
  }
}

TEST(BannerTest, DrawsCharactersOutsidePrintableAsciiAsQuestionMarks) {
  EXPECT_EQ(Banner("A\xC3\xA9"
                   "B"),
            Banner("A?B"));                  // é, one character of two bytes
  EXPECT_EQ(Banner("A\xFF"), Banner("A?"));  // an invalid byte
  EXPECT_EQ(Banner("\t\x7F"), Banner("??"));
  EXPECT_EQ(Banner("\xE2\x82\xAC"), Banner("?"));  // €
}

TEST(BannerTest, EmptyCodeGivesTheBlankRowsAboveTheBaseline) {
  EXPECT_EQ(Banner(""), std::vector<std::string>(6, ""));
}

// A two-row font: hard blank '#', baseline 1, glyphs with end mark '@'.
std::string TinyFont(const std::string& header) {
  std::string flf = header + "\ncomment line\n";
  for (int c = 32; c <= 126; ++c) {
    const char ch = static_cast<char>(c);
    if (ch == 'a') {
      flf += " a# @\n    @@\n";
    } else {
      flf += std::string(1, ch == '@' ? '*' : ch) + "@\n @@\n";
    }
  }
  return flf;
}

TEST(FigletFontTest, FullWidthLayoutJoinsGlyphsUnchanged) {
  auto font = FigletFont::Parse(TinyFont("flf2a# 2 1 4 -1 1"));
  ASSERT_TRUE(font.ok()) << font.error().Text();
  EXPECT_EQ(font->Height(), 2);
  EXPECT_EQ(font->Baseline(), 1);
  EXPECT_THAT(font->RenderRows("aa"), ElementsAre(" a#  a# ", "        "));
  EXPECT_THAT(font->Render("aa"), ElementsAre(" a   a"));  // row 1 blank at the baseline
}

TEST(FigletFontTest, JoinsAtFullWidthWhateverLayoutTheHeaderAsksFor) {
  auto full = FigletFont::Parse(TinyFont("flf2a# 2 1 4 -1 1"));
  ASSERT_TRUE(full.ok()) << full.error().Text();
  // Old layout 0 (fitting) and 15 (smushing), full layout 64 (fitting) and 128 (smushing).
  for (const std::string header : {"flf2a# 2 1 4 0 1", "flf2a# 2 1 4 15 1",
                                   "flf2a# 2 1 4 -1 1 0 64", "flf2a# 2 1 4 0 1 0 128"}) {
    SCOPED_TRACE(header);
    auto font = FigletFont::Parse(TinyFont(header));
    ASSERT_TRUE(font.ok()) << font.error().Text();
    EXPECT_EQ(font->RenderRows("aa"), full->RenderRows("aa"));
  }
}

TEST(FigletFontTest, RefusesBrokenFonts) {
  EXPECT_FALSE(FigletFont::Parse("").ok());
  EXPECT_FALSE(FigletFont::Parse("tlf2a$ 2 1 4 0 0\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 2\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 0 1 4 0 0\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 2 3 4 0 0\n").ok());  // baseline below the height
  std::string cut = TinyFont("flf2a# 2 1 4 0 1");
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(FigletFont::Parse(cut).ok());
}

}  // namespace
}  // namespace valdry::console
