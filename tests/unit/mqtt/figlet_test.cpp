#include "mqtt/figlet.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"

namespace valdry::mqtt {
namespace {

using ::testing::ElementsAre;

// figlet's own rendering of `text` in the block font, one entry per output row.
std::vector<std::string> FigletCommand(const std::string& text) {
  auto out = process::Run(Context(), {.program = "figlet",
                                      .args = {"-f", "block", "-w", "100000", "--", text},
                                      .capture_output = true});
  EXPECT_TRUE(out.ok()) << out.error().Text();
  std::vector<std::string> rows;
  if (!out.ok()) return rows;
  std::string row;
  for (const char c : *out) {
    if (c == '\n') {
      rows.push_back(row);
      row.clear();
    } else {
      row += c;
    }
  }
  return rows;
}

// The banner rules applied to figlet's rows: trailing blanks removed, blank rows at the
// baseline (6 in block) or below dropped.
std::vector<std::string> BannerOf(std::vector<std::string> rows) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].erase(rows[i].find_last_not_of(' ') + 1);
    if (rows[i].empty() && i >= 6) continue;
    lines.push_back(rows[i]);
  }
  return lines;
}

TEST(BannerTest, MatchesTheFigletCommandRowForRow) {
  // Characters are joined as the font's layout says (fitting), hard blanks stop the fitting.
  for (const std::string code :
       {"AB12CD", "x-9", "Hello World!", "a b", " lead", "~{|}", "$@$@", "W.I.j", "--__--",
        "!\"#%&'()*+,./:;<=>?[\\]^_`", "0123456789", "qrstuvwxyz", "QRSTUVWXYZ"}) {
    SCOPED_TRACE(code);
    auto font_rows = FigletCommand(code);
    ASSERT_EQ(font_rows.size(), 8u);
    EXPECT_EQ(Banner(code), BannerOf(font_rows));
  }
}

TEST(BannerTest, DropsBlankRowsFromTheBaselineOnAndTrailingBlanks) {
  const auto lines = Banner("AB12CD");
  ASSERT_EQ(lines.size(), 6u);  // rows 6 and 7 of the font are blank
  EXPECT_EQ(lines[0], "");      // a blank row above the baseline stays
  EXPECT_EQ(lines[1], "  _|_|    _|_|_|      _|    _|_|      _|_|_|  _|_|_|");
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

TEST(FigletFontTest, FittingMovesGlyphsTogetherUntilVisibleCharactersMeet) {
  auto font = FigletFont::Parse(TinyFont("flf2a# 2 1 4 0 1"));
  ASSERT_TRUE(font.ok()) << font.error().Text();
  // The first glyph loses its common leading blank; the hard blank stops the second one.
  EXPECT_THAT(font->RenderRows("aa"), ElementsAre("a#a# ", "     "));
  // The full layout field, when present, wins over the old one: 64 is fitting.
  auto full = FigletFont::Parse(TinyFont("flf2a# 2 1 4 -1 1 0 64"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->RenderRows("aa"), font->RenderRows("aa"));
}

TEST(FigletFontTest, RefusesBrokenFontsAndSmushingLayouts) {
  EXPECT_FALSE(FigletFont::Parse("").ok());
  EXPECT_FALSE(FigletFont::Parse("tlf2a$ 2 1 4 0 0\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 2\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 0 1 4 0 0\n").ok());
  EXPECT_FALSE(FigletFont::Parse("flf2a$ 2 3 4 0 0\n").ok());  // baseline below the height
  EXPECT_FALSE(FigletFont::Parse(TinyFont("flf2a# 2 1 4 15 1")).ok());
  EXPECT_FALSE(FigletFont::Parse(TinyFont("flf2a# 2 1 4 0 1 0 128")).ok());
  std::string cut = TinyFont("flf2a# 2 1 4 0 1");
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(FigletFont::Parse(cut).ok());
}

}  // namespace
}  // namespace valdry::mqtt
