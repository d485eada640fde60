#include "shell/views/placement.h"

#include <gtest/gtest.h>

namespace valdry::shell::views {
namespace {

constexpr Rect kScreen{0, 0, 1280, 800};
constexpr int kWidth = 420;
constexpr int kHeight = 480;
constexpr int kOffset = 5;

TEST(Placement, NextToTheIconAndInsideTheScreen) {
  struct Case {
    const char* name;
    Rect icon;
    Rect screen;
    Point want;
  };
  const Case cases[] = {
      // A tray at the top: below the icon, centred on it.
      {"top middle", {600, 0, 32, 32}, kScreen, {406, 37}},
      // In the top-right corner the window would leave the screen: pushed left.
      {"top right", {1248, 0, 32, 32}, kScreen, {860, 37}},
      {"top left", {0, 0, 32, 32}, kScreen, {0, 37}},
      // A tray at the bottom: above the icon.
      {"bottom right", {1248, 768, 32, 32}, kScreen, {860, 283}},
      {"bottom left", {4, 770, 24, 24}, kScreen, {0, 285}},
      // The pointer stands in for an icon the tray cannot place.
      {"pointer", {700, 300, 1, 1}, kScreen, {490, 306}},
      // A second screen to the right of the first: kept inside that one.
      {"second screen", {2540, 0, 32, 32}, {1280, 0, 1280, 1024}, {2140, 37}},
      // A screen smaller than the window: its top-left corner.
      {"tiny screen", {100, 10, 32, 32}, {0, 0, 300, 300}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceNextTo(c.icon, kWidth, kHeight, c.screen, kOffset), c.want) << c.name;
  }
}

}  // namespace
}  // namespace valdry::shell::views
