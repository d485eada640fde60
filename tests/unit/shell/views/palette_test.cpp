#include "shell/views/palette.h"

#include <gtest/gtest.h>

namespace valdry::shell::views {
namespace {

// The style sheet writes the palette as HSL; a browser shows these 8-bit colours for them
// (the well-known hex values the sheet's numbers were taken from).
TEST(Palette, HslVariablesBecomeTheColoursTheBrowserShows) {
  struct Case {
    Colour colour;
    std::uint32_t hex;
  } const cases[] = {
      {Colour::kBackground, 0x020817},
      {Colour::kForeground, 0xf8fafc},
      {Colour::kPrimary, 0x3b82f6},
      {Colour::kPrimaryForeground, 0x0f172a},
      {Colour::kSecondary, 0x1e293b},
      {Colour::kMuted, 0x1e293b},
      {Colour::kMutedForeground, 0x94a3b8},
      {Colour::kDestructive, 0x7f1d1d},
      {Colour::kDestructiveForeground, 0xf8fafc},
      {Colour::kRing, 0x1d4ed8},
      {Colour::kBorder, 0x1e293b},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RgbOf(c.colour), Hex(c.hex)) << static_cast<int>(c.colour);
  }
}

TEST(Palette, FixedColoursAreTheSheetsHexValues) {
  EXPECT_EQ(RgbOf(Colour::kSuccess), (Rgb{0x10, 0xb9, 0x81}));
  EXPECT_EQ(RgbOf(Colour::kWhite), (Rgb{255, 255, 255}));
  EXPECT_EQ(RgbOf(Colour::kLogsList), (Rgb{0x09, 0x09, 0x0b}));
  EXPECT_EQ(RgbOf(Colour::kLevelOther), (Rgb{0xd4, 0xd4, 0xd8}));
}

// The logs bar is #09090b at 40 % over the background: between the two, nearer the background.
TEST(Palette, LogsBarBlendsItsColourOverTheBackground) {
  EXPECT_EQ(RgbOf(Colour::kLogsBar), (Rgb{5, 8, 18}));
}

TEST(Palette, HslCoversEveryHueSector) {
  EXPECT_EQ(Hsl(0, 100, 50), Hex(0xff0000));
  EXPECT_EQ(Hsl(60, 100, 50), Hex(0xffff00));
  EXPECT_EQ(Hsl(120, 100, 50), Hex(0x00ff00));
  EXPECT_EQ(Hsl(180, 100, 50), Hex(0x00ffff));
  EXPECT_EQ(Hsl(240, 100, 50), Hex(0x0000ff));
  EXPECT_EQ(Hsl(300, 100, 50), Hex(0xff00ff));
  EXPECT_EQ(Hsl(360, 100, 50), Hex(0xff0000));
  EXPECT_EQ(Hsl(0, 0, 100), Hex(0xffffff));
}

}  // namespace
}  // namespace valdry::shell::views
