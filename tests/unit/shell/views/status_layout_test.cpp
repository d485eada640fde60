#include "shell/views/status_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valdry::shell::views {
namespace {

struct NamedRect {
  std::string name;
  Rect rect;
};

int Bottom(const Rect& r) { return r.y + r.height; }
int Right(const Rect& r) { return r.x + r.width; }

bool Inside(const Rect& inner, const Rect& outer) {
  return outer.x <= inner.x && Right(inner) <= Right(outer) && outer.y <= inner.y &&
         Bottom(inner) <= Bottom(outer);
}

// Every state the status view can be in: no state yet, or a state with or without a claimer,
// a pending claim code and a Linux system model (a third system line).
struct State {
  std::string name;
  StatusScreen screen;
  bool scrolls;  // whether the parts are taller than the window
};

std::vector<State> EveryState() {
  std::vector<State> states;
  StatusScreen none;
  none.badge = BadgeFor("starting");
  states.push_back({"no state yet", none, false});
  for (const bool claimer : {false, true}) {
    for (const bool code : {false, true}) {
      for (const bool linux_model : {false, true}) {
        StatusScreen screen;
        screen.badge = BadgeFor("connected");
        if (claimer) screen.claimed_by = "Ada Lovelace";
        if (code) screen.claim_code = "AB12CD";
        screen.system_lines = std::vector<std::string>{"DESK-7 · Windows", "Windows 11 Pro"};
        if (linux_model) screen.system_lines->push_back("Raspberry Pi 4 Model B Rev 1.4");
        std::string name = std::string("claimer ") + (claimer ? "yes" : "no") + ", code " +
                           (code ? "yes" : "no") + ", system lines " + (linux_model ? "3" : "2");
        // 480 pixels hold the claim card beside the header and two system lines, no more.
        states.push_back({name, screen, code && (claimer || linux_model)});
      }
    }
  }
  return states;
}

// The parts top to bottom, each card followed by its rows.
std::vector<std::vector<NamedRect>> Blocks(const StatusLayout& layout) {
  std::vector<std::vector<NamedRect>> blocks;
  std::vector<NamedRect> header{{"header card", layout.header.card},
                                {"title row", layout.header.title_row},
                                {"description", layout.header.description}};
  if (layout.header.claimed_row) header.push_back({"claimed row", *layout.header.claimed_row});
  blocks.push_back(header);
  if (layout.claim) {
    blocks.push_back({{"claim card", layout.claim->card},
                      {"claim title", layout.claim->title_row},
                      {"claim hint", layout.claim->hint},
                      {"code block", layout.claim->code_block}});
  }
  if (layout.system) {
    std::vector<NamedRect> system{{"system card", layout.system->card},
                                  {"system title", layout.system->title}};
    for (const Rect& line : layout.system->lines) system.push_back({"system line", line});
    blocks.push_back(system);
  }
  blocks.push_back({{"View logs", layout.button}});
  return blocks;
}

// Every state at 100 %, 150 % and 200 %: each part has room, lies inside the width the view
// lays out in and inside its card, below the part before it; the view is as tall as its parts,
// and when that is taller than the window it scrolls just far enough to show the last of them.
TEST(StatusLayout, EveryStateAtEveryScalingShowsEveryPartOrScrollsToIt) {
  for (const unsigned dpi : {96u, 144u, 192u}) {
    const int client_width = DipsToPixels(kMainWindowWidth, dpi);
    const int client_height = DipsToPixels(kMainWindowHeight, dpi);
    const int bar = DipsToPixels(17, dpi);
    for (const State& state : EveryState()) {
      SCOPED_TRACE(state.name + " at " + std::to_string(dpi) + " DPI");
      const StatusLayout layout = LayOutStatus(state.screen, dpi, client_width, client_height, bar);
      EXPECT_EQ(layout.scrolls(), state.scrolls);
      EXPECT_EQ(layout.content_width, state.scrolls ? client_width - bar : client_width);
      EXPECT_EQ(layout.scroll_range, std::max(0, layout.content_height - client_height));
      const Rect content{0, 0, layout.content_width, layout.content_height};
      const Rect padded{DipsToPixels(16, dpi), DipsToPixels(16, dpi),
                        layout.content_width - 2 * DipsToPixels(16, dpi),
                        layout.content_height - 2 * DipsToPixels(16, dpi)};

      int above = 0;  // the bottom of the block before
      for (const auto& block : Blocks(layout)) {
        const NamedRect& outer = block.front();
        EXPECT_TRUE(Inside(outer.rect, padded)) << outer.name;
        EXPECT_GE(outer.rect.y - above, above == 0 ? 0 : DipsToPixels(12, dpi) - 1) << outer.name;
        above = Bottom(outer.rect);
        int row_above = outer.rect.y;
        for (std::size_t i = 1; i < block.size(); ++i) {
          const NamedRect& part = block[i];
          EXPECT_GT(part.rect.width, 0) << part.name;
          EXPECT_GT(part.rect.height, 0) << part.name;
          EXPECT_TRUE(Inside(part.rect, outer.rect)) << part.name;
          EXPECT_GE(part.rect.y, row_above) << part.name;
          row_above = Bottom(part.rect);
        }
        EXPECT_TRUE(Inside(outer.rect, content)) << outer.name;
      }
      // The button ends the view, the view's padding below it.
      EXPECT_EQ(layout.content_height - Bottom(layout.button), DipsToPixels(16, dpi));
      // Scrolled as far as it goes, the button is wholly in the window, the view's padding
      // below it; brought into view from the top, the button is wholly in the window too.
      if (layout.scrolls()) {
        EXPECT_EQ(layout.content_height - layout.scroll_range, client_height);
      } else {
        EXPECT_LE(layout.content_height, client_height);
      }
      for (const int scrolled :
           {layout.scroll_range, ScrollToShow(layout, layout.button, 0, client_height)}) {
        EXPECT_LE(Bottom(layout.button) - scrolled, client_height);
        EXPECT_GE(layout.button.y - scrolled, 0);
      }
    }
  }
}

TEST(StatusLayout, ScrollingToAPartMovesAsLittleAsNeeded) {
  StatusScreen screen;
  screen.claimed_by = "Ada Lovelace";
  screen.claim_code = "AB12CD";
  screen.system_lines = std::vector<std::string>{"a", "b", "c"};
  const StatusLayout layout = LayOutStatus(screen, 96, 420, 480, 17);
  ASSERT_TRUE(layout.scrolls());
  // Already in view: no move. Below: just enough to show its bottom. Above: its top.
  EXPECT_EQ(ScrollToShow(layout, layout.header.title_row, 0, 480), 0);
  EXPECT_EQ(ScrollToShow(layout, layout.button, 0, 480), Bottom(layout.button) - 480);
  EXPECT_EQ(ScrollToShow(layout, layout.header.title_row, layout.scroll_range, 480),
            layout.header.title_row.y);
  // Never past either end.
  EXPECT_EQ(ScrollToShow(layout, Rect{0, 5000, 10, 10}, 0, 480), layout.scroll_range);
  EXPECT_EQ(ScrollToShow(layout, Rect{0, -50, 10, 10}, 20, 480), 0);
}

}  // namespace
}  // namespace valdry::shell::views
